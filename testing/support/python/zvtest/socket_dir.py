"""Folders for unix-domain sockets: the Python side of socket_dir.hpp.

A socket's path must fit sockaddr_un's sun_path (107 bytes and the NUL), and a
long TMPDIR or build folder leaves no room for it. Checks and peers that make
or name a socket take its folder from here:

    with socket_dir.temporary() as d:            # below TMPDIR when it fits
        path = os.path.join(d, "client.sock")

    folder = socket_dir.Near(workdir)            # workdir itself when it fits
    ...; folder.cleanup()

Where the paths would not fit, the folder is a private one (0700) of its own
below /tmp, so that no other user may reach the sockets in it.
"""

import os
import shutil
import tempfile

# The bytes of a path that sun_path holds before its terminating NUL.
MAX_PATH = 107
# Room left for the names given to the sockets in a folder ("lumbra.sock",
# "private/client.sock").
NAME_ROOM = 40
# What tempfile.mkdtemp adds to its prefix.
_RANDOM = "x" * 8


def fits(folder, room=NAME_ROOM):
    """Whether a socket named up to `room` bytes fits in `folder`."""
    return len(os.fsencode(os.path.join(os.path.abspath(folder), "x" * room))) <= MAX_PATH


def base(prefix):
    """The folder in which a new folder named `prefix` + 8 characters holds
    sockets: TMPDIR (tempfile's choice) when they fit there, else /tmp."""
    tmp = tempfile.gettempdir()
    return tmp if fits(os.path.join(tmp, prefix + _RANDOM)) else "/tmp"


def temporary(prefix="zv-sock."):
    """A tempfile.TemporaryDirectory that holds sockets."""
    return tempfile.TemporaryDirectory(prefix=prefix, dir=base(prefix))


class Near:
    """`folder` itself when its sockets fit there, else a new private folder
    below /tmp, which cleanup() removes."""

    def __init__(self, folder, prefix="zv-sock."):
        self.own = not fits(folder)
        self.name = tempfile.mkdtemp(prefix=prefix, dir=base(prefix)) if self.own else os.path.abspath(folder)

    def cleanup(self):
        if self.own:
            shutil.rmtree(self.name, ignore_errors=True)
            self.own = False
