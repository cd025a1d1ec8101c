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
    configd.py [--server HOST:PORT --cert FILE (--newbie | --login ID --password PW)]
               [--state-dir DIR] [--lumbra-socket PATH] [--log-level LEVEL] AGENT [ARGS...]
answers the agent as the station lab's daemon does: its configuration (state,
cache and client socket in --state-dir, the log on standard error at
--log-level; the sockets go to a private folder below /tmp when their paths
would be too long for a socket in --state-dir), then the connect order to --server; PARSE_INI with an empty
answer, GET_LUMBRA with --lumbra-socket, INSTALL_UPDATES and the component
start and stop requests as done. Every message the agent sends is printed as
one line ("<< TAG fields"), every answer as ">> TAG", and the agent's log as it
comes on standard error. The agent runs in a process group of its own, so a
terminal's Ctrl-C reaches it once, through configd.py: SIGHUP, SIGINT and
SIGTERM are passed on to the agent (the last two stop it, status 107), from
the moment it runs; its exit status is configd.py's. The agent never outlives
configd.py: it is killed when configd.py ends otherwise (even by SIGKILL).
When MY_INFO shows that the agent waits before its next connection attempt,
one line says how long; when it ends with status 102 for want of its cache key
file, a line says which build setting to change.
    configd.py --frames AGENT [ARGS...]    prints every frame the agent sends (hex)
"""

import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from zvtest import ROOT, socket_dir, wakeup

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


# The signals a terminal or a user sends the hand-run agent through us.
RELAYED = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
PR_SET_PDEATHSIG = 1


def _dies_with_parent():
    """A preexec hook for the agent: SIGKILL reaches it once this process has
    ended, even by a signal that no handler sees (SIGKILL)."""
    parent = os.getpid()
    prctl = ctypes.CDLL(None, use_errno=True).prctl

    def hook():
        # A parent gone before the call leaves no one to send the signal.
        if prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL)) != 0 or os.getppid() != parent:
            os._exit(127)
    return hook


def _drain(pipe, into, echo=None):
    with pipe:
        for chunk in iter(lambda: pipe.read1(65536), b""):
            into += chunk
            if echo is not None:
                echo.write(chunk)
                echo.flush()


class Configd:
    def __init__(self, agent, args=(), env=None, monitor_text=None, start_new_session=False, echo_log=None,
                 process_group=None, die_with_parent=False, hold_stop_signals=False):
        """Starts `agent`. `monitor_text` formats the descriptor number for
        COM_ZARVO_MONITOR (for example "+{}"); `echo_log`, a binary stream,
        gets the agent's standard error as it comes; `process_group` as for
        subprocess.Popen (0: a group of its own); `die_with_parent`: the
        agent is killed once this process ends (for a caller that starts it
        from the main thread, whose end the kernel takes for the parent's);
        `hold_stop_signals`: the agent starts with the relayed signals blocked
        (a caller that blocks them itself gets the same), so that none ends it
        before its own code runs; it unblocks them once it can take them."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock = ours
        child_env = dict(os.environ if env is None else env)
        fd = theirs.fileno()
        child_env["COM_ZARVO_MONITOR"] = (monitor_text or "{}").format(fd)
        held = signal.pthread_sigmask(signal.SIG_BLOCK, RELAYED) if hold_stop_signals else None
        try:
            self.proc = subprocess.Popen(
                [agent, *args], env=child_env, pass_fds=[fd],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=start_new_session,
                process_group=process_group, preexec_fn=_dies_with_parent() if die_with_parent else None)
        finally:
            if held is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
        try:
            theirs.close()
            self._buffer = b""
            # Both pipes are drained all the time, so that output of any size
            # never blocks the agent while the daemon waits for a frame.
            self._out = bytearray()
            self._err = bytearray()
            self._drains = [threading.Thread(target=_drain, args=(pipe, into, echo), daemon=True)
                            for pipe, into, echo in ((self.proc.stdout, self._out, None),
                                                     (self.proc.stderr, self._err, echo_log))]
            for t in self._drains:
                t.start()
        except BaseException:
            # A started agent never outlives a failed start (a Ctrl-C here).
            self.proc.kill()
            self.proc.wait()
            ours.close()
            raise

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
            if left <= 0 or not wakeup.select([self.sock], [], [], left)[0]:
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


LOG_LEVELS = {"Debug": 1, "Info": 2, "Notice": 3, "Warning": 4, "Error": 5}
CACHE_KEY_HINT = ("the cache key file is the build setting ZV_CACHE_KEY_FILE: as a user other than root, "
                  "configure with -DZV_CACHE_KEY_FILE=$HOME/zv/cache.keys (cmake --preset user) and build again")
CACHE_KEY_OWNER_HINT = ("the cache key file is the build setting ZV_CACHE_KEY_FILE, and this build's is another "
                        "user's (a build made with cmake --preset user, run by root): run the agent as that user, "
                        "or as root configure without the preset (-DZV_CACHE_KEY_FILE=/var/zarvo/qeagent/cache.keys, "
                        "the default) and build again")


def cache_key_hint(errors):
    """The hint for the errors that blame the cache key file (cache_key_errors)."""
    return CACHE_KEY_OWNER_HINT if any("another owner" in e for e in errors) else CACHE_KEY_HINT


def log_errors(log_text):
    """The agent's Error lines, without the level."""
    return [line[len("Error: "):] for line in log_text.splitlines() if line.startswith("Error: ")]


def cache_key_errors(errors):
    """The errors (of log_errors) that blame the cache key file."""
    return [line for line in errors if "cache key file" in line or "cache.keys" in line]


def say(text, stream=None):
    """Writes one line in one write, so that the agent's log, which comes on
    another stream to the same terminal, never lands inside it."""
    stream = stream or sys.stdout
    stream.write(text + "\n")
    stream.flush()


def _summary(message, limit=400):
    """The tag's name, then the other fields on one line."""
    from google.protobuf import text_format
    rest = type(message)()
    rest.CopyFrom(message)
    rest.ClearField("tag")
    text = (message.MessageTag.Name(message.tag) + " " + text_format.MessageToString(rest, as_one_line=True)).strip()
    return text if len(text) <= limit else text[:limit] + " ..."


class HandDaemon:
    """The lab's answers to an agent run by hand (see the module's text)."""

    def __init__(self, args, ipc):
        self.args = args
        self.ipc = ipc
        self.revision = 0
        self.wait_told = None

    def configuration(self):
        import qeagent_config_pb2
        config = qeagent_config_pb2.QEAgentConfig()
        config.log_level = LOG_LEVELS[self.args.log_level]
        config.actual_log.type = config.actual_log.STDERR
        config.var_lib_dir = self.args.state_dir
        config.cache_dir = self.args.state_dir
        config.client_socket_path = self.args.client_socket
        return config

    def send(self, d, message):
        d.send_message(message)
        say(">> %s" % self.ipc.Configd2QEAgentMessage.MessageTag.Name(message.tag))

    def tell_wait(self, message):
        """One line when MY_INFO shows a new wait before the next attempt:
        at Info the agent's log says nothing for minutes then."""
        entries = message.info.log if message.HasField("info") else ()
        if not entries or entries[-1].WhichOneof("state") != "paused_ms":
            return
        last = entries[-1]
        if (last.time, last.endpoint) != self.wait_told:
            self.wait_told = (last.time, last.endpoint)
            say("configd: the agent waits %d s before its next attempt at %s" % (
                round(last.paused_ms / 1000), last.endpoint))

    def connect_order(self):
        In = self.ipc.Configd2QEAgentMessage
        order = In(tag=In.CONNECT_TO_QE_REQUEST)
        order.qe_data.server = self.args.server
        with open(self.args.cert, "rb") as f:
            order.qe_data.certificate = f.read()
        if self.args.newbie:
            order.qe_data.newbie = True
        else:
            order.qe_data.login, order.qe_data.password = self.args.login, self.args.password
        return order

    def answer(self, d, message):
        In, Out = self.ipc.Configd2QEAgentMessage, self.ipc.QEAgent2ConfigdMessage
        tag = message.tag
        if tag == Out.GET_CONFIG_REQUEST:
            self.revision += 1
            reply = In(tag=In.GET_CONFIG_RESPONSE, config_revision=self.revision)
            reply.config.CopyFrom(self.configuration())
            self.send(d, reply)
            if self.revision == 1 and self.args.server:
                self.send(d, self.connect_order())
        elif tag == Out.PARSE_INI_REQUEST:
            self.send(d, In(tag=In.PARSE_INI_RESPONSE))
        elif tag == Out.GET_LUMBRA_REQUEST:
            self.send(d, In(tag=In.GET_LUMBRA_RESPONSE, socket_path=self.args.lumbra_socket))
        elif tag == Out.INSTALL_UPDATES_REQUEST:
            self.send(d, In(tag=In.INSTALL_UPDATES_RESPONSE))
        elif tag == Out.CCONTROL_STOP_REQUEST:
            self.send(d, In(tag=In.CCONTROL_STOP_RESPONSE))
        elif tag == Out.CCONTROL_START_REQUEST:
            self.send(d, In(tag=In.CCONTROL_START_RESPONSE))

    def run(self, agent, agent_args):
        Out = self.ipc.QEAgent2ConfigdMessage
        # In a group of its own, the agent gets a terminal's Ctrl-C once: from
        # here. The relayed signals are blocked while it starts, so that one
        # that comes meanwhile is passed on too and none ends us with the agent
        # left running; the agent inherits the block, so that none ends it
        # before it can take them. The drain threads keep the block, so that
        # the main thread takes each one (taken by another thread, a signal's
        # handler would wait for the main thread's next frame, an hour away).
        signal.pthread_sigmask(signal.SIG_BLOCK, RELAYED)
        try:
            d = Configd(agent, agent_args, echo_log=sys.stderr.buffer, process_group=0, die_with_parent=True)
            for signum in RELAYED:
                signal.signal(signum, lambda n, _: d.proc.send_signal(n))
            wakeup.install()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, RELAYED)
        with d:
            say("configd: agent pid %d, state directory %s, client socket %s, scanning service socket %s" % (
                d.proc.pid, self.args.state_dir, self.args.client_socket, self.args.lumbra_socket))
            answering = True
            try:
                while True:
                    try:
                        message = d.read_message(Out, timeout=3600)
                    except TimeoutError:
                        continue
                    say("<< %s" % _summary(message))
                    if message.tag == Out.MY_INFO_NOTIFICATION:
                        self.tell_wait(message)
                    if answering:
                        try:
                            self.answer(d, message)
                        except ConnectionError:
                            answering = False  # the agent has closed its end: what it sent is still read
            except (EOFError, ConnectionError):
                pass
            status, out, err = d.wait(timeout=60)
            sys.stdout.write(out)
            say("configd: the agent ended with status %d" % status)
            key_errors = cache_key_errors(log_errors(err)) if status == 102 else []
            if key_errors:
                say("configd: " + cache_key_hint(key_errors))
            return status


def _parse(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="configd.py", description=__doc__.split("\n\n")[0] + "\n\n" +
                                 __doc__[__doc__.index("By hand"):], formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs=argparse.REMAINDER, metavar="AGENT [ARGS...]",
                    help="the agent executable (build/bin/zarvo-qeagent) and its arguments")
    ap.add_argument("--frames", action="store_true", help="only print the frames the agent sends, in hex")
    ap.add_argument("--server", metavar="HOST:PORT", help="order the agent to connect to this management server")
    ap.add_argument("--cert", metavar="FILE", help="the server's certificate (PEM) for the order")
    ap.add_argument("--newbie", action="store_true", help="the station registers (no credentials yet)")
    ap.add_argument("--login", metavar="ID", help="the station id the server granted")
    ap.add_argument("--password", metavar="PW", help="the password the server granted")
    ap.add_argument("--state-dir", metavar="DIR",
                    help="the agent's state (var_lib_dir and cache_dir; default: a new folder, removed when "
                         "the agent ends with status 0 or 107 and kept otherwise)")
    ap.add_argument("--lumbra-socket", metavar="PATH",
                    help="the scanning service's socket for GET_LUMBRA (default: lumbra.sock beside the client "
                         "socket, where testing/scanner/scanner.py --socket may listen)")
    ap.add_argument("--log-level", choices=sorted(LOG_LEVELS, key=LOG_LEVELS.get), default="Info",
                    help="the agent's log level (default Info)")
    ap.add_argument("--protoc", default="protoc", help="protoc, for the daemon's messages")
    ap.add_argument("--schemas", default=os.path.join(ROOT, "schemas"),
                    help="the folder of the schema files")
    ap.add_argument("--protobuf-include", default="/usr/include", help="the folder of protobuf's own .proto files")
    args = ap.parse_args(argv)
    if not args.command:
        ap.error("the agent executable is missing")
    args.agent, args.agent_args = args.command[0], args.command[1:]
    if not (os.path.isfile(args.agent) and os.access(args.agent, os.X_OK)):
        ap.error("no executable %s" % args.agent)
    if args.server:
        if ":" not in args.server or not args.cert:
            ap.error("--server wants HOST:PORT and --cert, the server's certificate")
        if not os.path.isfile(args.cert):
            ap.error("--cert: no such file: %s" % args.cert)
        if args.newbie == bool(args.login or args.password) or (not args.newbie and not (args.login and args.password)):
            ap.error("--server wants either --newbie or both --login and --password")
    return args


def main(argv):
    args = _parse(argv[1:])
    if args.frames:
        with Configd(args.agent, args.agent_args, die_with_parent=True) as d:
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
    import shutil
    import tempfile
    made_state_dir = args.state_dir is None
    if made_state_dir:
        args.state_dir = tempfile.mkdtemp(prefix="zv-agent-state.")
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    args.state_dir = os.path.abspath(args.state_dir)
    sockets = socket_dir.Near(args.state_dir)
    args.client_socket = os.path.join(sockets.name, "client.sock")
    if args.lumbra_socket is None:
        args.lumbra_socket = os.path.join(sockets.name, "lumbra.sock")
    # A state folder of its own goes after a run that passed or was stopped
    # (107) and after no run at all; a failed run keeps it.
    keep = made_state_dir
    try:
        with tempfile.TemporaryDirectory(prefix="zv-configd-pb.") as generated:
            try:
                ipc = compile_schemas(args.protoc, args.schemas, args.protobuf_include, generated)
            except (OSError, subprocess.CalledProcessError) as e:
                keep = False
                print("configd.py: error: protoc could not compile the schemas: %s" % e, file=sys.stderr)
                return 2
            status = HandDaemon(args, ipc).run(args.agent, args.agent_args)
            keep = keep and status not in (0, 107)
            return status
    finally:
        sockets.cleanup()
        if keep:
            say("configd: the agent's state directory is kept: %s" % args.state_dir)
        elif made_state_dir:
            shutil.rmtree(args.state_dir, ignore_errors=True)


def program():
    """The body of the program testing/configd/configd.py."""
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        # Ctrl-C before the agent runs (or after it has ended).
        sys.exit(130)
