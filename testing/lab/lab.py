#!/usr/bin/python3
"""The station lab: the real agent among the test peers of the product's other
programs, on this machine, driven through one visit of a station.

    lab.py --agent AGENT --protoc PROTOC --schemas DIR --protobuf-include DIR [--keep] [--log]

It runs the management server peer (testing/server, on a free loopback port,
with a GOST certificate made for the run) and the configuration daemon peer
(testing/configd), which starts the agent with a temporary state directory and
then orders it to connect to that server.
Then it prints one line per step with the elapsed time:

  1. the agent found the server, by the ordered address and, as root, once
     by discovery in a private network namespace (without root that half
     is skipped, and the line says so)
  2. it registered, got its station id, and logged in again after a restart
  3. its state reached the daemon, its status and statistics the server
  4. the server's PING was answered; a component's CONFIG reached the daemon
  5. a scan ordered by the server ran and its threat report reached the server
  6. a scheduled one-minute job ran
  7. SIGTERM ended the agent with status 107; every peer stopped; nothing was
     left running

A step whose part of the agent is not built yet says so. A failing step says
why, with the agent's last log lines (with --log, the lines above it), and the
lab exits with status 1. The
discovery half of step 1 runs alongside steps 2-6 (its agent waits a whole
search period, 3 s, before it connects); their lines wait for step 1's, so a
line's time is when it is printed.

  --keep   after step 6, leave the processes running and print how to reach
           each (commands that work as printed): the server peer keeps the
           agent's session, answers it and sends the lines written to the
           FIFO server.in; the agent has its client socket; Ctrl-C (or
           SIGTERM) then runs the last step
  --log    follow the agent's log on standard output ("agent| " lines) up to
           the lab's verdict, each step's line after the log before it (a
           failing step then repeats none of it)

The run's folder holds agent.log (the agent's log, as it comes), server.log
(the server peer's protocol trace), scanner.log and the agent's state; it is
removed after a run without failure, and kept and printed after a failure
or a run with --keep.

Exit status: 0 when no step failed, 1 when one did, 2 for bad arguments.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
from zvtest import private_network  # noqa: E402
from zvtest.configd import Configd, cache_key_errors, cache_key_hint, compile_schemas, log_errors  # noqa: E402
from zvtest.scanner import EICAR  # noqa: E402
from zvtest.server import DISCOVERY_GROUP, PeerError, ScheduleText, Server, quote  # noqa: E402
from zvtest.socket_dir import Near  # noqa: E402

# zv.ConfigMode
SPECIFIED = 0
# What the server peer grants the station, and the log-in that follows.
PASSWORD = "lab-station-password"
STATION = "lab-station-1"
LOGIN = ["expect START", "send CHALLENGE {random}", "login " + STATION, "send AUTHORIZE OK 0 0",
         "expect OFFLINEDONE %Z"]


# The discovery half of step 1: a connect order whose server is the default
# search (the group 231.0.0.1 at port 2193), answered by a server peer in a
# private network, which the agent then reaches at the answer's source.
DISCOVERY_ORDER = "udp/"
DISCOVERY_PORT = 2193


class StepFailed(Exception):
    pass


class NotBuilt(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise StepFailed(what)


class Lab:
    """The processes of one visit and what the steps learn about them."""

    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.state_dir = os.path.join(workdir, "state")
        os.mkdir(self.state_dir, 0o700)
        self.started = time.monotonic()
        generated = os.path.join(workdir, "schemas-py")
        os.mkdir(generated)
        self.ipc = compile_schemas(args.protoc, args.schemas, args.protobuf_include, generated)
        # The sockets stay beside what they serve where their paths fit.
        self.sockets = [Near(self.state_dir), Near(workdir)]
        self.server = None
        self.discovery = None
        self.scanner = None
        self.daemon = None
        self.follower = LogFollower() if args.log else None
        self.reports = []
        self.set_aside = []  # messages a step read and left to a later one
        self.last_log = ""
        self.agent_log = None  # agent.log in the folder: every start's standard error, as it comes
        self.keeper = None

    # The peers.

    def start_server(self, timeout=20, **where):
        """`where`: the Server's host, port and discovery (default: a free
        loopback port, no answers to searches)."""
        self.server_log = open(os.path.join(self.workdir, "server.log"), "w")
        keys = os.path.join(self.workdir, "server-keys")
        os.mkdir(keys)
        self.server = Server(password=PASSWORD, workdir=keys, timeout=timeout,
                             log=lambda text: print(text, file=self.server_log, flush=True), **where)
        # The configuration manager's requests are answered as they come,
        # the Korvel section with the tree step 4 looks for.
        self.server.sections = {None: KORVEL_TREE}
        self.server_port = self.server.port
        self.server_cert = self.server.key.cert

    def start_scanner(self):
        """The scanning service peer on a socket in the lab's folder (or in a
        private one below /tmp where that path would not fit); the daemon's
        GET_LUMBRA_RESPONSE names it."""
        self.scanner_socket = os.path.join(self.sockets[1].name, "lumbra.sock")
        self.scanner_log = open(os.path.join(self.workdir, "scanner.log"), "w")
        self.scanner = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "..", "scanner", "scanner.py"), "--socket", self.scanner_socket,
             "--db", os.path.join(self.workdir, "threats.db"), "--protoc", self.args.protoc,
             "--schemas", self.args.schemas, "--protobuf-include", self.args.protobuf_include],
            stdin=subprocess.PIPE, stdout=self.scanner_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.scanner_socket):
            expect(self.scanner.poll() is None, "the scanning service peer ended at start")
            expect(time.monotonic() < deadline, "the scanning service peer did not listen within 20 s")
            time.sleep(0.05)

    def stop_scanner(self):
        if self.scanner is not None:
            self.scanner.terminate()
            self.scanner.wait(10)
            self.scanner = None

    def server_script(self, lines):
        failure = self.server.run_script(lines)
        expect(failure is None, "the server peer: %s" % failure)

    def start_agent(self):
        """Starts the agent under the daemon and answers its first request."""
        # The agent runs in a session of its own, so that Ctrl-C reaches only
        # the lab, which then stops it in order.
        if self.agent_log is None:
            self.agent_log = open(os.path.join(self.workdir, "agent.log"), "ab")
        self.daemon = Configd(self.args.agent, start_new_session=True, echo_log=self.agent_log)
        if self.follower is not None:
            self.follower.follow(self.daemon)
        request = self.daemon.read_message(self.ipc.QEAgent2ConfigdMessage)
        expect(request.tag == request.GET_CONFIG_REQUEST, "the agent's first message is no configuration request")
        self.send_configuration(1)

    def stop_agent(self):
        """SIGTERM, and the agent's own end: status 107 and its exit report.
        The server peer answers the agent's STOP meanwhile."""
        daemon, self.daemon = self.daemon, None
        answering = None
        if self.server.channel is not None:
            answering = threading.Thread(target=self.server.serve, daemon=True)
            answering.start()
        daemon.terminate()
        status, _, err = daemon.wait()
        if answering:
            answering.join(10)
        if self.server.channel is not None:
            self.server.channel.close()
            self.server.channel = None  # the next script takes the next connection
        self.last_log = err
        lines = err.splitlines()
        expect(status == 107, "the agent ended with status %s, not 107" % status)
        expect(lines and lines[-1].startswith("Notice: Exit with status 107 "), "no exit report")

    def next_message(self, tag, timeout=20.0):
        """The agent's next message with `tag` (None: any); state reports on the way are kept."""
        Out = self.ipc.QEAgent2ConfigdMessage
        for i, message in enumerate(self.set_aside):
            if tag is None or message.tag == tag:
                return self.set_aside.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            message = self.daemon.read_message(Out, timeout=max(0.1, deadline - time.monotonic()))
            if message.tag == Out.MY_INFO_NOTIFICATION:
                self.reports.append(message)
            if tag is None or message.tag == tag:
                return message

    def report_until(self, done, what, timeout=20.0):
        for message in self.reports:
            if done(message.info):
                return message
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("no state report " + what)
            message = self.next_message(self.ipc.QEAgent2ConfigdMessage.MY_INFO_NOTIFICATION, left)
            if done(message.info):
                return message

    def configuration(self):
        import qeagent_config_pb2
        config = qeagent_config_pb2.QEAgentConfig()
        config.log_level = 1
        config.actual_log.type = config.actual_log.STDERR
        config.var_lib_dir = self.state_dir
        config.cache_dir = self.state_dir
        config.client_socket_path = self.client_socket()
        config.managed_sections.item.append("Korvel")
        return config

    def send_configuration(self, revision):
        In = self.ipc.Configd2QEAgentMessage
        message = In(tag=In.GET_CONFIG_RESPONSE, config_revision=revision)
        message.config.CopyFrom(self.configuration())
        self.daemon.send_message(message)

    def log_shows(self, text, timeout=20.0):
        """Whether the agent's log shows `text` within `timeout`: the log comes
        through a pipe that a thread drains, so it may lag behind what the
        agent has already sent the server."""
        deadline = time.monotonic() + timeout
        while text not in bytes(self.daemon._err).decode("utf-8", "replace"):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def client_socket(self):
        return os.path.join(self.sockets[0].name, "client.sock")

    def agent_ended(self):
        """Why the agent failed, when its log or its end says: its exit
        status once it ended by itself (a failed step gives it a moment),
        the cause its log gives, and the build setting of the cache key
        file when that is the cause."""
        daemon = self.daemon
        if daemon is None:
            return ""
        try:
            daemon.proc.wait(3)
        except subprocess.TimeoutExpired:
            pass
        errors = log_errors(bytes(daemon._err).decode("utf-8", "replace"))
        key_errors = cache_key_errors(errors)
        parts = []
        if daemon.proc.returncode is not None:
            parts.append("the agent ended with status %d" % daemon.proc.returncode)
        cause = (key_errors or errors if parts else key_errors)[-1:]
        if cause:
            parts.append(cause[0])
        text = ": ".join(parts)
        if key_errors:
            text += "\n  (%s)" % cache_key_hint(key_errors)
        return text

    def agent_log_tail(self, lines=15):
        """The agent's last log lines for a failure's report; none when the
        lab follows the log (they are above)."""
        if self.follower is not None:
            return ""
        if self.daemon is not None:
            text = bytes(self.daemon._err).decode("utf-8", "replace").splitlines()
        else:
            text = self.last_log.splitlines()
        return "\n".join("    agent| " + line for line in text[-lines:])

    def keep_serving(self):
        """For --keep: the server peer keeps the session, answers the
        configuration manager (the agent section now with the server's
        messages shown, for local clients) and sends each line written to
        the FIFO `server.in` as a command; it stops with keep_stop."""
        self.server_input = os.path.join(self.workdir, "server.in")
        os.mkfifo(self.server_input, 0o600)
        # Our own write end keeps the FIFO open between writers.
        reader = os.open(self.server_input, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(self.server_input, os.O_WRONLY)
        sections = {None: KORVEL_TREE, 30: '{"mstr":["r"],"slav":{"r":{"attr":{"showSrvMessages":["1"]}}}}'}
        stop = threading.Event()

        def serve():
            # The manager asks for its sections again and gets the agent
            # section with the server's messages shown.
            typed = b"PGROUPCHANGED lab-group\n"
            try:
                while not stop.is_set() and self.server.channel is not None:
                    try:
                        typed += os.read(reader, 65536)
                    except BlockingIOError:
                        pass
                    while b"\n" in typed:
                        line, typed = typed.split(b"\n", 1)
                        if line.strip():
                            self.server.send(line.decode().strip())
                            self.server.channel.flush()
                    failure = self.server.answer_until(_after(0.2), sections)
                    if failure is not None:
                        print("lab: the server peer stops serving: %s" % failure, file=sys.stderr)
                        break
            finally:
                os.close(reader)
                os.close(writer)

        self.keeper = (threading.Thread(target=serve, daemon=True), stop)
        self.keeper[0].start()

    def keep_stop(self):
        if self.keeper is not None:
            thread, stop = self.keeper
            self.keeper = None
            stop.set()
            thread.join(10)

    def reach(self):
        """How to talk to each process (for --keep): commands that work as
        printed."""
        here = os.path.normpath(os.path.join(HERE, "..", ".."))
        client = os.path.join(here, "testing", "client", "client.py")
        return "\n".join([
            "  management server peer: 127.0.0.1:%d (this lab keeps the agent's session and answers it), "
            "certificate %s" % (self.server_port, self.server_cert),
            "    its protocol trace:           tail -f %s" % self.server_log.name,
            "    send the agent a command:     echo 'PING 42' > %s" % self.server_input,
            "    (PGROUPCHANGED x has the agent ask for its sections again)",
            "  agent: pid %d, state directory %s" % (self.daemon.proc.pid, self.state_dir),
            "    its log:                      tail -f %s" % self.agent_log.name,
            "    its client socket:            printf 'send GET_SERVERS_REQUEST {\"serial\": 1}\\n"
            "expect GET_SERVERS_RESPONSE\\n' | %s %s -" % (client, self.client_socket()),
            "    (the lab's agent section shows the server's messages; without that a client gets only "
            "EC_INVALID_STATE)",
            "  configuration daemon: this lab (pid %d); the agent's link is its socket pair" % os.getpid(),
            "  scanning service peer: socket %s, what it received %s" % (self.scanner_socket, self.scanner_log.name),
        ])

    def stop_all(self):
        self.keep_stop()
        if self.discovery is not None:
            self.discovery.kill()
        if self.daemon is not None:
            if self.daemon.proc.poll() is None:
                self.daemon.proc.kill()
            self.daemon.__exit__(None, None, None)
            self.daemon = None
        if self.server is not None:
            self.server.close()
        if self.scanner is not None:
            self.scanner.kill()
            self.scanner.wait()
            self.scanner = None
        for folder in self.sockets:
            folder.cleanup()


class LogFollower:
    """For --log: each agent's log on standard output as it comes ("agent| "
    lines), up to the lab's verdict. The lab's own lines go out through
    `say`, after the log lines that came before them; the verdict's line
    (`last`) is the end of the following."""

    def __init__(self):
        self.lock = threading.Lock()
        self.followed = []  # [daemon, bytes of its log shown]
        self.stopped = False
        threading.Thread(target=self._follow, daemon=True).start()

    def follow(self, daemon):
        with self.lock:
            self.followed.append([daemon, 0])

    def _show(self):
        for entry in self.followed:
            text = bytes(entry[0]._err)
            end = text.rfind(b"\n") + 1
            if end > entry[1]:
                lines = text[entry[1]:end].decode("utf-8", "replace").splitlines()
                print("".join("agent| %s\n" % line for line in lines), end="", flush=True)
                entry[1] = end

    def _follow(self):
        while True:
            with self.lock:
                if self.stopped:
                    return
                self._show()
            time.sleep(0.1)

    def say(self, text, last=False):
        with self.lock:
            if not self.stopped:
                self._show()
                self.stopped = last
            print(text, flush=True)


def say(text, last=False):
    """The lab's own lines when it does not follow the agent's log."""
    print(text, flush=True)


class DiscoveryHalf:
    """Step 1's search for the server, which needs a network of its own: as
    root the lab runs itself once more in a private network namespace
    (`discovery_half` there, started first, so that its search runs
    alongside the lab's other steps), and reads what it saw, one JSON
    object a line: {"found": ...} once the agent logged in at the server it
    found, then {"ended": ...} once that agent stopped, or {"failed": ...,
    "log": ...}."""

    def __init__(self, args):
        self.proc = None
        self.events = queue.Queue()
        self.output = []  # what the half printed besides its events
        self.reason = private_network.unavailable()
        if self.reason:
            return
        argv = [sys.executable, os.path.abspath(__file__), "--agent", args.agent, "--protoc", args.protoc,
                "--schemas", args.schemas, "--protobuf-include", args.protobuf_include, "--discovery-half"]
        if args.unanswered_search:
            argv.append("--unanswered-search")
        self.proc = subprocess.Popen(private_network.command(argv), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                self.output.append(line.rstrip("\n"))
                continue
            self.events.put(event)
        self.events.put(None)

    def _next(self, what, timeout):
        try:
            event = self.events.get(timeout=timeout)
        except queue.Empty:
            raise StepFailed("the discovery half gave no %s within %d s" % (what, timeout))
        if event is None:
            self.proc.wait()
            raise StepFailed("the discovery half ended with status %s before its %s%s" % (
                self.proc.returncode, what, "".join("\n    | " + line for line in self.output[-15:])))
        if "failed" in event:
            raise StepFailed("by discovery: %s\n  the searching agent's last log lines:\n%s"
                             % (event["failed"], event.get("log", "")))
        return event

    def ready(self):
        return self.proc is None or not self.events.empty()

    def found(self):
        if self.proc is None:
            return "skipped, %s" % self.reason
        return self._next("login", 40)["found"]

    def end(self):
        """Waits for the half's own stop (its agent ended with 107)."""
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        try:
            self._next("stop", 20)
            proc.wait(10)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        expect(proc.returncode == 0, "the discovery half ended with status %s" % proc.returncode)

    def kill(self):
        """Ends the half early; it stops its own processes on SIGTERM."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None


def discovery_half(args):
    """In the private network: a server peer on its address at port 2193
    that answers searches, and an agent whose connect order names the
    default search; the agent must log in at the server it found."""
    def emit(**event):
        print(json.dumps(event), flush=True)

    # SIGTERM (the lab ending early) unwinds: the agent stops, the folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="zv-lab-discovery.") as workdir:
        lab = Lab(args, workdir)
        try:
            # An unanswered search ends after 3 periods of 3 s: the agent does
            # not connect, and this half fails once the server peer's wait ends.
            lab.start_server(host=private_network.HOST, port=DISCOVERY_PORT, discovery=not args.unanswered_search,
                             timeout=15)
            lab.start_agent()
            ordered = time.monotonic()
            order_connection(lab, DISCOVERY_ORDER, login=STATION, password=PASSWORD)
            lab.server_script(["handshake"] + LOGIN)
            report = lab.report_until(accepted, "of the station accepted by the server it found")
            requests = lab.server.responder.requests if lab.server.responder else []
            answered = ["%s:%d" % sender for sender, _, answer in requests if answer]
            expect(answered, "the server peer's discovery responder answered no search")
            emit(found="the order \"%s\" searched %s:%d from %s, found the server peer by its answer "
                       "\"%s\" and logged in at %s %.1f s after the order (private network namespace)"
                       % (DISCOVERY_ORDER, DISCOVERY_GROUP, DISCOVERY_PORT, answered[0],
                          lab.server.responder.name, report.info.accepted_by_server, time.monotonic() - ordered))
            lab.stop_agent()
            emit(ended="the searching agent ended with status 107")
            return 0
        except (StepFailed, PeerError, EOFError, TimeoutError, OSError, subprocess.TimeoutExpired) as e:
            emit(failed=str(e), log=lab.agent_log_tail())
            return 1
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            lab.stop_all()


# The steps. Each returns what it saw, raises NotBuilt for a part of the agent
# that is not built yet, or StepFailed.

def order_connection(lab, server, **fields):
    """The daemon's connect order to `server` with the server peer's
    certificate and `fields` of the order."""
    In = lab.ipc.Configd2QEAgentMessage
    order = In(tag=In.CONNECT_TO_QE_REQUEST)
    order.qe_data.server = server
    with open(lab.server_cert, "rb") as f:
        order.qe_data.certificate = f.read()
    for name, value in fields.items():
        setattr(order.qe_data, name, value)
    lab.daemon.send_message(order)
    answer = lab.next_message(lab.ipc.QEAgent2ConfigdMessage.CONNECT_TO_QE_RESPONSE)
    expect(not answer.HasField("error"), "the connect order was refused: %s" % answer.error)


def step_found_server(lab):
    """By the ordered address here; by discovery in the lab's private
    network (DiscoveryHalf), which the next steps do not wait for."""
    order_connection(lab, "127.0.0.1:%d" % lab.server_port, newbie=True)
    lab.server_script(["handshake"])
    text = "found the server at 127.0.0.1:%d by the address the daemon ordered, and agreed on the protocol " \
           "(%.1f s); by discovery: " % (lab.server_port, time.monotonic() - lab.started)
    return Later(lab.discovery.ready, lambda: text + lab.discovery.found())


def accepted(info):
    return info.WhichOneof("mode") == "accepted_by_server" and info.station.id == STATION


def step_registered(lab):
    # --refuse-login grants the station another password than the one the
    # server then checks: the log-in must fail, and this step with it.
    granted = PASSWORD + ("-not-the-servers" if lab.args.refuse_login else "")
    lab.server_script(["expect ~NEWBIE .*", "sealed-body " + granted, "send GOTIT OK " + STATION] + LOGIN)
    lab.report_until(accepted, "of the station accepted by the server")
    lab.stop_agent()
    lab.reports = []
    lab.start_agent()
    lab.server_script(["handshake"] + LOGIN)
    lab.report_until(accepted, "of the station accepted after the restart")
    return "registered (NEWBIE -> GOTIT) as %s, and after a restart of the agent logged in again with the " \
           "cached credentials (START/CHALLENGE/LOGIN)" % STATION


def step_state_reported(lab):
    if not lab.reports:
        lab.next_message(lab.ipc.QEAgent2ConfigdMessage.MY_INFO_NOTIFICATION)
    report = lab.reports[-1]
    expect(report.config_revision == 1, "MY_INFO carries revision %d" % report.config_revision)
    expect(report.info.config_mode == SPECIFIED, "the agent fell back from the lab's configuration")
    report_components(lab)
    return "MY_INFO reached the daemon (revision 1, the configuration applied, station %s); the QeSkan component " \
           "and the engine that the daemon reported reached the server as CSTART, VIRUSBASES, BASESTATUS, " \
           "AGENTSTATUS SUJ and BEGIN of the component's run" % report.info.station.id


# A running QeSkan component (application 400: the agent's own scan tasks, so
# its pid is the agent's) and the engine (application 2) with one loaded base,
# as the daemon reports them.


def report_components(lab):
    """The daemon reports the components; the server must get CSTART of the
    component, the engine's VIRUSBASES, BASESTATUS and AGENTSTATUS "SUJ",
    and BEGIN of the component's run."""
    import generic_appinfo_pb2
    import kv_appinfo_pb2
    In = lab.ipc.Configd2QEAgentMessage
    message = In(tag=In.APPINFO_NOTIFICATION)
    qeskan = message.appinfo.add()
    qeskan.app, qeskan.pid = 400, lab.daemon.proc.pid
    generic = qeskan.Extensions[generic_appinfo_pb2.generic_info]
    generic.exe_path, generic.uid = "/opt/zarvo/bin/qeskan", os.getuid()
    korvel = message.appinfo.add()
    korvel.app, korvel.pid = 2, 50
    kv = korvel.Extensions[kv_appinfo_pb2.kv_info]
    kv.core_fingerprint, kv.core_engine_version = b"lab", "7.12"
    base = kv.virus_base.add()
    base.path, base.virus_records, base.version, base.timestamp = "/bases/lab.db", 1000, 4, 0
    base.md5, base.load_result = bytes(16), 0
    lab.daemon.send_message(message)

    wanted = {"CSTART", "VIRUSBASES", "BASESTATUS", "AGENTSTATUS"}
    seen, run_begun = [], False
    deadline = time.monotonic() + 20
    while wanted or not run_begun:
        left = deadline - time.monotonic()
        expect(left > 0, "within 20 s the server got only: %s" % " | ".join(seen))
        command = lab.server.receive(timeout=left, answer=True)
        seen.append(command.line)
        params = command.split()
        if command.name == "CSTART" and params[1:2] != [str(lab.daemon.proc.pid)]:
            continue  # the engine's own
        if command.name == "AGENTSTATUS":
            expect(params[:1] == ["SUJ"], "AGENTSTATUS %r" % command.params)
        if command.name == "BEGIN":
            lab.server.send("ACCEPTED")
            lab.server.channel.flush()
            expect(not wanted & {"VIRUSBASES", "BASESTATUS", "AGENTSTATUS"}, "BEGIN before the engine's reports")
            # time, run id, code, user, engine version, records; the engine's
            # own run has no user
            run_begun = run_begun or (params[-2:] == ["702", "1000"] and params[-3] != "")
        wanted.discard(command.name)


# The server's Korvel section for step 4, and what the daemon receives of it.
KORVEL_TREE = '{"mstr":["r"],"slav":{"r":{"attr":{"WatchdogInterval":["90"]}}}}'


def korvel_watchdog(notification):
    for option in notification.lexmap.option:
        if option.key == "Korvel":
            for inner in option.map.option:
                if inner.key == "WatchdogInterval":
                    return list(inner.value.item)
    return None


def step_ping_and_config(lab):
    # The server answers the configuration manager's requests on a thread
    # (Korvel with its section) while the daemon answers the ini parse.
    Out = lab.ipc.QEAgent2ConfigdMessage
    In = lab.ipc.Configd2QEAgentMessage
    lab.server.send("PING 42")
    lab.server.channel.flush()
    stop, received, failure = threading.Event(), [], []
    answering = threading.Thread(
        target=lambda: failure.append(lab.server.answer_until(stop, {None: KORVEL_TREE}, received)), daemon=True)
    answering.start()
    try:
        deadline = time.monotonic() + 20
        parsed, later = False, []
        while True:
            left = deadline - time.monotonic()
            expect(left > 0, "no Korvel configuration reached the daemon within 20 s (components asked: %s)"
                   % lab.server.config_requests)
            message = lab.next_message(None, timeout=left)
            if message.tag == Out.PARSE_INI_REQUEST:
                lab.daemon.send_message(In(tag=In.PARSE_INI_RESPONSE))
                parsed = True
            elif message.tag == Out.QE_CONFIG_NOTIFICATION and korvel_watchdog(message) == ["90"]:
                break
            elif message.tag != Out.MY_INFO_NOTIFICATION:
                later.append(message)
        lab.set_aside += later
        expect(parsed, "the configuration reached the daemon before its ini parse")
        while not any(c.name == "PONG" for c in received):
            expect(time.monotonic() < deadline and not failure, "no PONG within 20 s")
            time.sleep(0.05)
    finally:
        stop.set()
        answering.join(10)
    expect(not failure or failure[0] is None, "the server peer: %s" % (failure and failure[0]))
    pong = next(c for c in received if c.name == "PONG")
    expect(pong.params.split()[:1] == ["42"], "PONG answers %r" % pong.params)
    return "the server's PING was answered (PONG 42); the server's Korvel section (GETCONFIG %d) reached the " \
           "daemon as Korvel's options (WatchdogInterval 90) after its ini parse" % \
           next(n for n in lab.server.config_requests if n not in lab.server.OWN_SECTIONS)


def server_commands_until(lab, done, what, timeout=30):
    """The server's received commands up to the first that satisfies `done`."""
    try:
        return lab.server.receive_until(done, timeout)
    except PeerError as e:
        raise StepFailed("no %s: %s" % (what, e))


def step_scan(lab):
    folder = os.path.join(lab.workdir, "to-scan")
    os.mkdir(folder)
    with open(os.path.join(folder, "eicar.com"), "wb") as f:
        f.write(EICAR)
    settings = "QESkanPaths %s ScanInteractive 1 InfectedFiles 2" % folder
    lab.server.send("QESKAN %s x" % quote(settings))
    lab.server.channel.flush()
    # The agent asks the daemon where the scanning service listens.
    Out, In = lab.ipc.QEAgent2ConfigdMessage, lab.ipc.Configd2QEAgentMessage
    lab.next_message(Out.GET_LUMBRA_REQUEST)
    lab.daemon.send_message(In(tag=In.GET_LUMBRA_RESPONSE, socket_path=lab.scanner_socket))
    # The threat's VIRUS report waits for its answer in the lane the scan's
    # states share.
    def scan_ended(command):
        if command.name == "VIRUS":
            lab.server.send("ACCEPTED")
            lab.server.channel.flush()
        return command.name == "ISCANSTATE" and command.split()[0] != "STARTED"

    seen = server_commands_until(lab, scan_ended, "end of the scan at the server")
    states = [c.split() for c in seen if c.name == "ISCANSTATE"]
    stats = [c.params.split() for c in seen if c.name == "ISCANSTAT"]
    expect(states[0][0] == "STARTED" and states[-1][0] == "DONE", "the scan's states at the server: %s" % states)
    expect(stats and len(stats[-1]) == 22, "no final ISCANSTAT at the server")
    # After the scan id: "1", files, objects, bytes, reserved, two estimates,
    # then the known viruses first among the 8 virus counters, then cured,
    # deleted, quarantined.
    final = stats[-1]
    expect(final[8] == "1" and final[18] == "1", "the ISCANSTAT shows no quarantined known virus: %s" % final)
    # The threat, as a VIRUS report of the QeSkan run (queued: it may come
    # after the scan's end).
    if not any(c.name == "VIRUS" for c in seen):
        seen += server_commands_until(lab, lambda c: scan_ended(c) or c.name == "VIRUS", "VIRUS report")
    # One report per event of the threat (found, then quarantined): taken
    # until the agent is quiet for a second.
    while True:
        try:
            command = lab.server.receive(timeout=1.0, answer=True)
        except PeerError as e:
            if "timed out" not in str(e):
                raise
            break
        scan_ended(command)
        seen.append(command)
    viruses = [c for c in seen if c.name == "VIRUS"]
    expect(os.path.join(folder, "eicar.com") in viruses[0].split(), "the VIRUS report names another file: %s"
           % viruses[0].line)
    return "the server's QESKAN ran through the scanning service peer (socket from GET_LUMBRA_RESPONSE) over " \
        "the EICAR test file: ISCANSTATE STARTED/DONE, ISCANSTAT with 1 known virus, quarantined, and the " \
        "threat's VIRUS report reached the server"


def step_schedule(lab):
    job = (ScheduleText().number("21", "Job", "State", 1).text("21", "Action", "Class", "log_job_t")
           .text("21", "Action", "Name", "lab minute").text("21", "Action", "Log", "lab minute passed")
           .text("21", "Time", "Class", "every_N_mins_job_t").number("21", "Time", "Every", 1))
    lab.server_script(["send SCHEDULECHANGED", "expect GETMYSCHEDULE", "send SCHEDULE %s" % job])
    # A minute is long for the lab: the same job's task runs at once by EXECUTEJOB.
    instant = (ScheduleText().text("21", "Action", "Class", "log_job_t").text("21", "Action", "Name", "lab minute")
               .text("21", "Action", "Log", "lab minute passed"))
    lab.server.send("EXECUTEJOB %s" % instant)
    lab.server.channel.flush()
    seen = server_commands_until(lab, lambda c: c.name == "JOBEXECUTED", "JOBEXECUTED")
    result = seen[-1].split()
    expect("lab minute" in result and "21" in result, "JOBEXECUTED names another job: %s" % seen[-1].line)
    lab.server.send("ACCEPTED")
    lab.server.channel.flush()
    expect(lab.log_shows("[Scheduler] Sheduled log message: lab minute passed"), "the job's log line is not in the log")
    return "the server's schedule with a one-minute log job was taken; its task ran at once by EXECUTEJOB " \
        "(a minute is long for the lab) and JOBEXECUTED reached the server"


def step_stop(lab):
    lab.keep_stop()
    lab.stop_agent()
    lab.discovery.end()
    lab.server.close()
    lab.stop_scanner()
    left = children_of(os.getpid())
    expect(not left, "processes left running: %s" % ", ".join(left))
    return "SIGTERM ended the agent with status 107; every peer stopped; nothing was left running"


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # State Z: reaped by nobody yet, but no longer running.
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append("%s (%s)" % (entry, command[:80]))
    return found


STEPS = (
    (1, "the agent found the server", step_found_server),
    (2, "it registered and logged in again after a restart", step_registered),
    (3, "its state reached the daemon and the server", step_state_reported),
    (4, "the server's PING and a component's CONFIG", step_ping_and_config),
    (5, "a scan ordered by the server", step_scan),
    (6, "a scheduled one-minute job", step_schedule),
    (7, "SIGTERM and the stop of every process", step_stop),
)


class Later:
    """The part of a step that runs on alongside the next steps: `ready()`
    tells whether it has ended, `finish()` waits for it and gives the step's
    text (or raises StepFailed)."""

    def __init__(self, ready, finish):
        self.ready = ready
        self.finish = finish


class Reports:
    """The steps' lines, in the steps' order, each with the time at which it
    is printed: while a step's Later runs, the lines of the steps after it
    wait for it."""

    def __init__(self, started, say=say):
        self.started = started
        self.say = say
        self.outcome = {"passed": 0, "failed": 0, "not built yet": 0}
        self.waiting = None  # (number, title, Later)
        self.held = []

    @property
    def failed(self):
        return self.outcome["failed"] > 0

    def add(self, number, title, result, detail, tail=""):
        if isinstance(detail, Later):
            self.waiting = (number, title, detail)
        elif self.waiting:
            self.held.append((number, title, result, detail, tail))
        else:
            self._print(number, title, result, detail, tail)

    def settle(self, wait):
        """Prints the waiting step (when it has ended, or once it ends with
        `wait`) and the lines behind it."""
        if self.waiting is None or not (wait or self.waiting[2].ready()):
            return
        number, title, later = self.waiting
        self.waiting = None
        try:
            self._print(number, title, "passed", later.finish())
        except StepFailed as e:
            self._print(number, title, "failed", "%s: %s" % (title, e))
        for line in self.held:
            self._print(*line)
        self.held = []

    def _print(self, number, title, result, detail, tail=""):
        self.outcome[result] += 1
        line = "[%6.1f s] step %d %s: %s" % (time.monotonic() - self.started, number, result, detail or title)
        if tail:
            line += "\n  the agent's last log lines:\n" + tail
        self.say(line, last=result == "failed")


def run(args):
    discovery = DiscoveryHalf(args)
    workdir = tempfile.mkdtemp(prefix="zv-lab.")
    status = 1
    try:
        status = run_in(args, discovery, workdir)
        return status
    finally:
        # With --keep the user may have followed its logs: it stays then too.
        if status == 0 and not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("lab: the run's folder is kept: %s (agent.log, server.log, scanner.log, state/)" % workdir,
                  flush=True)


def failure_text(lab, title, e):
    """A failing step's line: the step and why. When the agent ended by
    itself (or its log names the cache key file), that cause leads and what
    the lab saw of it follows."""
    ended = lab.agent_ended()
    if not ended:
        return "%s: %s" % (title, e)
    cause, _, hint = ended.partition("\n")
    return "%s: %s\n  (what the lab saw: %s)%s" % (title, cause, e, "\n" + hint if hint else "")


def run_in(args, discovery, workdir):
    try:
        lab = Lab(args, workdir)
    except subprocess.CalledProcessError as e:
        discovery.kill()
        print("lab: protoc could not compile the schemas: %s" % e.stderr.decode(errors="replace").strip())
        return 1
    lab.discovery = discovery
    out = lab.follower.say if lab.follower is not None else say
    reports = Reports(lab.started, out)
    try:
        lab.start_server()
        lab.start_scanner()
        lab.start_agent()
    except (StepFailed, OSError, EOFError, TimeoutError) as e:
        tail = lab.agent_log_tail()
        out("lab: the peers did not start: %s" % failure_text(lab, "", e).lstrip(": ") + ("\n" + tail if tail else ""),
            last=True)
        lab.stop_all()
        return 1
    try:
        for number, title, step in STEPS:
            # The last step stops every process: what runs on ends first.
            reports.settle(wait=number == 7)
            if reports.failed:
                break
            if number == 7 and args.keep:
                lab.keep_serving()
                out("lab: the processes stay up (Ctrl-C stops them):\n" + lab.reach())
                wait_for_stop_order()
            try:
                reports.add(number, title, "passed", step(lab))
            except NotBuilt as e:
                reports.add(number, title, "not built yet", "%s (%s)" % (title, e))
            except (StepFailed, PeerError, OSError, EOFError, TimeoutError, subprocess.TimeoutExpired) as e:
                reports.add(number, title, "failed", failure_text(lab, title, e), lab.agent_log_tail())
                break
        reports.settle(wait=True)
    finally:
        lab.stop_all()
    outcome = reports.outcome
    out("lab: %d passed, %d failed, %d not built yet" % (outcome["passed"], outcome["failed"],
                                                        outcome["not built yet"]), last=True)
    return 1 if outcome["failed"] else 0


def _after(seconds):
    """An Event-like stop for answer_until that is set after `seconds`."""
    deadline = time.monotonic() + seconds

    class Due:
        @staticmethod
        def is_set():
            return time.monotonic() >= deadline
    return Due()


def wait_for_stop_order():
    stop = threading.Event()
    previous = signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        while not stop.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv=None):
    # Users run it as scripts/lab, which gives the options that locate the
    # build and the schemas: --help shows what they may choose.
    ap = argparse.ArgumentParser(
        prog="scripts/lab", usage="[BUILD_DIR=DIR] scripts/lab [--keep] [--log]",
        description=__doc__.split("\n\n")[0] + "\n\n" + __doc__[__doc__.index("It runs the"):__doc__.index("  --keep")].rstrip(),
        epilog="BUILD_DIR names the build folder whose agent runs (default build/; built by cmake --build DIR).\n\n"
               + __doc__[__doc__.index("The run's folder"):],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", required=True, help=argparse.SUPPRESS)  # given by scripts/lab
    ap.add_argument("--protoc", required=True, help=argparse.SUPPRESS)
    ap.add_argument("--schemas", required=True, help=argparse.SUPPRESS)
    ap.add_argument("--protobuf-include", required=True, help=argparse.SUPPRESS)
    ap.add_argument("--keep", action="store_true",
                    help="after step 6, leave the processes running and print how to reach each (commands that "
                         "work as printed); Ctrl-C (or SIGTERM) then runs the last step, and the run's folder "
                         "stays")
    ap.add_argument("--log", action="store_true",
                    help='follow the agent\'s log on standard output ("agent| " lines) up to the lab\'s verdict')
    ap.add_argument("--refuse-login", action="store_true", help=argparse.SUPPRESS)  # the lab's own test
    ap.add_argument("--discovery-half", action="store_true", help=argparse.SUPPRESS)  # see DiscoveryHalf
    ap.add_argument("--unanswered-search", action="store_true", help=argparse.SUPPRESS)  # the lab's own test
    args = ap.parse_args(argv)
    build = os.path.dirname(os.path.dirname(args.agent)) or "."
    configure = "" if os.path.isfile(os.path.join(build, "CMakeCache.txt")) else "cmake -S . -B %s -G Ninja && " % build
    for name, way in (("agent", "build first: %scmake --build %s" % (configure, build)),
                      ("protoc", "scripts/setup installs it")):
        path = getattr(args, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            ap.error("no executable %s (%s)" % (path, way))
    for name in ("schemas", "protobuf_include"):
        if not os.path.isdir(getattr(args, name)):
            ap.error("--%s: no folder %s" % (name.replace("_", "-"), getattr(args, name)))
    return discovery_half(args) if args.discovery_half else run(args)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # The processes are stopped and the run's folder named on the way out.
        print("lab: interrupted", flush=True)
        sys.exit(130)
