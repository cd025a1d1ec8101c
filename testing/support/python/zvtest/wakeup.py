"""Waits that a signal ends at once.

A Python signal handler runs in the main thread between two steps of the
interpreter. A signal that comes just before select() begins its wait is taken
by the C handler, but its Python handler runs only once that wait ends: a
Ctrl-C or SIGTERM sent right after a peer printed a line could wait an hour.
install() has every signal write a byte to a socket, and select() here
watches that socket too, so the handler runs at once; a handler that raises
(KeyboardInterrupt, a stop) ends the wait with its exception, one that
returns lets the wait go on.
"""

import select as _select
import signal
import socket
import time

_ends = None


def install():
    """From the main thread, once the handlers are set; again is harmless."""
    global _ends
    if _ends is None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        for end in (ours, theirs):
            end.setblocking(False)
        signal.set_wakeup_fd(theirs.fileno(), warn_on_full_buffer=False)
        _ends = (ours, theirs)


def select(readers, writers, errors, timeout=None):
    """select.select, during which the handlers of signals run as they come
    (for the main thread, where they run)."""
    if _ends is None:
        return _select.select(readers, writers, errors, timeout)
    wakeup = _ends[0]
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        r, w, x = _select.select([*readers, wakeup], writers, errors, left)
        if wakeup not in r:
            return r, w, x
        # The handler has run on the way back here.
        try:
            wakeup.recv(4096)
        except BlockingIOError:
            pass
        r = [f for f in r if f is not wakeup]
        if r or w or x or left == 0.0:
            return r, w, x
