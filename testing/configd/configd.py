#!/usr/bin/python3
"""Test configuration daemon: starts the agent with one end of a socket pair,
its descriptor number in COM_ZARVO_MONITOR, and exchanges frames with it.

A frame is a 4-byte length in host byte order followed by one serialized
message. Frames are raw bytes, or messages of the schemas once
`compile_schemas` has generated their Python modules.

As a library:
    with Configd(agent) as d:
        body = d.read_frame()
        d.send_frame(b"\\x08\\x01")
        d.terminate()
        status, out, err = d.wait()

    ipc = compile_schemas(protoc, schemas_dir, protobuf_include, tmp)
    with Configd(agent) as d:
        request = d.read_message(ipc.QEAgent2ConfigdMessage)
        d.send_message(ipc.Configd2QEAgentMessage(tag=..., config_revision=1, config=...))

By hand:
    configd.py AGENT [ARGS...]    prints every frame the agent sends (hex)
"""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

MAX_FRAME = 64 << 20


def compile_schemas(protoc, schemas_dir, include_dir, out_dir):
    """Generates the Python modules of every schema file into `out_dir`, puts
    it on the module path and returns the module of the daemon link's
    messages (configd_qeagent_ipc_pb2)."""
    protos = sorted(f for f in os.listdir(schemas_dir) if f.endswith(".proto"))
    subprocess.run([protoc, "-I", schemas_dir, "-I", include_dir, "--python_out=" + out_dir, *protos],
                   check=True, capture_output=True)
    sys.path.insert(0, out_dir)
    import configd_qeagent_ipc_pb2
    return configd_qeagent_ipc_pb2


def _drain(pipe, into):
    with pipe:
        for chunk in iter(lambda: pipe.read1(65536), b""):
            into += chunk


class Configd:
    def __init__(self, agent, args=(), env=None, monitor_text=None, start_new_session=False):
        """Starts `agent`. `monitor_text` formats the descriptor number for
        COM_ZARVO_MONITOR (for example "+{}")."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock = ours
        child_env = dict(os.environ if env is None else env)
        fd = theirs.fileno()
        child_env["COM_ZARVO_MONITOR"] = (monitor_text or "{}").format(fd)
        self.proc = subprocess.Popen(
            [agent, *args], env=child_env, pass_fds=[fd],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=start_new_session)
        theirs.close()
        self._buffer = b""
        # Both pipes are drained all the time, so that output of any size
        # never blocks the agent while the daemon waits for a frame.
        self._out = bytearray()
        self._err = bytearray()
        self._drains = [threading.Thread(target=_drain, args=(pipe, into), daemon=True)
                        for pipe, into in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._drains:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.sock.close()

    def _fill(self, size, timeout):
        deadline = time.monotonic() + timeout
        while len(self._buffer) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("no frame from the agent within %.1f s" % timeout)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the agent closed the link")
            self._buffer += chunk

    def read_raw_frame(self, timeout=10.0):
        """The next whole frame, length prefix included."""
        self._fill(4, timeout)
        (size,) = struct.unpack("=I", self._buffer[:4])
        if size > MAX_FRAME:
            raise ValueError("frame of %d bytes announced" % size)
        self._fill(4 + size, timeout)
        frame, self._buffer = self._buffer[:4 + size], self._buffer[4 + size:]
        return frame

    def read_frame(self, timeout=10.0):
        """The message of the next frame."""
        return self.read_raw_frame(timeout)[4:]

    def send_frame(self, message):
        self.sock.sendall(struct.pack("=I", len(message)) + message)

    def read_message(self, message_type, timeout=10.0):
        """The next frame parsed as `message_type` (a generated message class)."""
        message = message_type()
        message.ParseFromString(self.read_frame(timeout))
        return message

    def send_message(self, message):
        self.send_frame(message.SerializeToString())

    def idle(self, seconds):
        """True when the agent sends nothing for `seconds`."""
        try:
            self._fill(len(self._buffer) + 1, seconds)
        except TimeoutError:
            return True
        return False

    def hangup(self):
        self.proc.send_signal(signal.SIGHUP)

    def close_link(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)

    def wait(self, timeout=20.0):
        """(status, stdout, stderr) once the agent has ended; bytes that are
        no UTF-8 show as U+FFFD."""
        deadline = time.monotonic() + timeout
        self.proc.wait(timeout=timeout)
        for t in self._drains:
            t.join(max(0.0, deadline - time.monotonic()))
            if t.is_alive():
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
        return (self.proc.returncode, bytes(self._out).decode("utf-8", "replace"),
                bytes(self._err).decode("utf-8", "replace"))


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__, file=sys.stderr if len(argv) < 2 else sys.stdout)
        return 2 if len(argv) < 2 else 0
    if not (os.path.isfile(argv[1]) and os.access(argv[1], os.X_OK)):
        print("configd.py: error: no executable %s (usage: configd.py AGENT [ARGS...])" % argv[1], file=sys.stderr)
        return 2
    with Configd(argv[1], argv[2:]) as d:
        try:
            while True:
                print(d.read_raw_frame(timeout=3600).hex(" "), flush=True)
        except (EOFError, KeyboardInterrupt):
            pass
        if d.proc.poll() is None:
            d.terminate()
        status, out, err = d.wait()
        sys.stdout.write(out)
        sys.stderr.write(err)
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
