#!/usr/bin/python3
"""The station lab: the real agent among the test peers of the product's other
programs, on this machine, driven through one visit of a station.

    lab.py --agent AGENT --protoc PROTOC --schemas DIR --protobuf-include DIR [--keep] [--log]

It starts the management server peer (testing/server, a free loopback port, a
GOST certificate made for the run), the configuration daemon peer
(testing/configd) and, under it, the agent with a temporary state directory.
Then it prints one line per step with the elapsed time:

  1. the agent found the server
  2. it registered, got its station id, and logged in again after a restart
  3. its state reached the daemon, its status and statistics the server
  4. the server's PING was answered; a component's CONFIG reached the daemon
  5. a scan ordered by the server ran and its threat report reached the server
  6. a scheduled one-minute job ran
  7. SIGTERM ended the agent with status 107; every peer stopped; nothing was
     left running

A step whose part of the agent is not built yet says so. A failing step says
why, with the agent's last log lines, and the lab exits with status 1.

  --keep   after the steps, leave the processes running and print how to reach
           each; Ctrl-C (or SIGTERM) then runs the last step
  --log    follow the agent's log on standard output ("agent| " lines)

Exit status: 0 when no step failed, 1 when one did, 2 for bad arguments.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "configd"))
from configd import Configd, compile_schemas  # noqa: E402

SERVER_PEER = os.path.join(HERE, "..", "server", "server.py")
# zv.ConfigMode
SPECIFIED = 0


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
        self.server = None
        self.server_port = None
        self.server_cert = os.path.join(workdir, "server.pem")
        self.daemon = None
        self.follower = None

    # The peers.

    def start_server(self):
        port_file = os.path.join(self.workdir, "server.port")
        self.server_log = open(os.path.join(self.workdir, "server.log"), "wb")
        self.server = subprocess.Popen(
            ["/usr/bin/python3", SERVER_PEER, "--port-file", port_file, "--cert-out", self.server_cert,
             "--session"], stdin=subprocess.DEVNULL, stdout=self.server_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise StepFailed("the server peer did not start (see %s)" % self.server_log.name)
            time.sleep(0.05)
        with open(port_file) as f:
            self.server_port = int(f.read())

    def start_agent(self):
        # The peers run in sessions of their own, so that Ctrl-C reaches only
        # the lab, which then stops them in order.
        self.daemon = Configd(self.args.agent, start_new_session=True)
        if self.args.log:
            self.follower = threading.Thread(target=self._follow_log, daemon=True)
            self.follower.start()
        request = self.daemon.read_message(self.ipc.QEAgent2ConfigdMessage)
        expect(request.tag == request.GET_CONFIG_REQUEST, "the agent's first message is no configuration request")

    def _follow_log(self):
        shown = 0
        while self.daemon is not None:
            text = bytes(self.daemon._err)
            end = text.rfind(b"\n") + 1
            if end > shown:
                for line in text[shown:end].decode("utf-8", "replace").splitlines():
                    print("agent| " + line, flush=True)
                shown = end
            if self.daemon.proc.poll() is not None and end == len(text):
                return
            time.sleep(0.1)

    def configuration(self):
        import qeagent_config_pb2
        config = qeagent_config_pb2.QEAgentConfig()
        config.log_level = 1
        config.actual_log.type = config.actual_log.STDERR
        config.var_lib_dir = self.state_dir
        return config

    def send_configuration(self, revision):
        In = self.ipc.Configd2QEAgentMessage
        message = In(tag=In.GET_CONFIG_RESPONSE, config_revision=revision)
        message.config.CopyFrom(self.configuration())
        self.daemon.send_message(message)

    def agent_log_tail(self, lines=15):
        if self.daemon is None:
            return ""
        text = bytes(self.daemon._err).decode("utf-8", "replace").splitlines()
        return "\n".join("    agent| " + line for line in text[-lines:])

    def reach(self):
        """How to talk to each process (for --keep)."""
        return "\n".join([
            "  management server peer: 127.0.0.1:%d (pid %d), certificate %s, trace %s"
            % (self.server_port, self.server.pid, self.server_cert, self.server_log.name),
            "  configuration daemon: this lab (pid %d), the agent's link is its socket pair" % os.getpid(),
            "  agent: pid %d, state directory %s (scripts/lab --log follows its log)"
            % (self.daemon.proc.pid, self.state_dir),
        ])

    def stop_all(self):
        if self.daemon is not None:
            if self.daemon.proc.poll() is None:
                self.daemon.proc.kill()
            self.daemon.__exit__(None, None, None)
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait()


# The steps. Each returns what it saw, raises NotBuilt for a part of the agent
# that is not built yet, or StepFailed.

def step_found_server(lab):
    raise NotBuilt("the agent does not connect to a server yet")


def step_registered(lab):
    raise NotBuilt("registration and log-in need the connector")


def step_state_reported(lab):
    lab.send_configuration(1)
    report = lab.daemon.read_message(lab.ipc.QEAgent2ConfigdMessage)
    expect(report.tag == report.MY_INFO_NOTIFICATION, "no MY_INFO after the configuration (got tag %d)" % report.tag)
    expect(report.config_revision == 1, "MY_INFO carries revision %d" % report.config_revision)
    expect(report.info.config_mode == SPECIFIED, "the agent fell back from the lab's configuration")
    return "MY_INFO reached the daemon (revision 1, the configuration applied); status and statistics at the " \
           "server: not built yet"


def step_ping_and_config(lab):
    raise NotBuilt("server events need the connector")


def step_scan(lab):
    raise NotBuilt("scanning and the scanning-service peer are not built yet")


def step_schedule(lab):
    raise NotBuilt("the scheduler is not built yet")


def step_stop(lab):
    daemon = lab.daemon
    daemon.terminate()
    status, _, err = daemon.wait()
    lines = err.splitlines()
    expect(status == 107, "the agent ended with status %s, not 107" % status)
    expect(lines and lines[-1].startswith("Notice: Exit with status 107 "), "no exit report")
    if lab.server.poll() is None:
        lab.server.terminate()
        try:
            lab.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise StepFailed("the server peer did not stop on SIGTERM")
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


def run(args):
    outcome = {"passed": 0, "failed": 0, "not built yet": 0}
    with tempfile.TemporaryDirectory(prefix="zv-lab.") as workdir:
        try:
            lab = Lab(args, workdir)
        except subprocess.CalledProcessError as e:
            print("lab: protoc could not compile the schemas: %s" % e.stderr.decode(errors="replace").strip())
            return 1

        def report(number, title, result, detail):
            outcome[result] += 1
            print("[%6.1f s] step %d %s: %s" % (time.monotonic() - lab.started, number, result, detail or title),
                  flush=True)

        try:
            lab.start_server()
            lab.start_agent()
        except (StepFailed, OSError, EOFError, TimeoutError) as e:
            print("lab: the peers did not start: %s" % e, flush=True)
            tail = lab.agent_log_tail()
            if tail:
                print(tail, flush=True)
            lab.stop_all()
            return 1
        try:
            for number, title, step in STEPS:
                if number == 7 and args.keep:
                    print("lab: the processes stay up (Ctrl-C stops them):\n" + lab.reach(), flush=True)
                    wait_for_stop_order()
                try:
                    report(number, title, "passed", step(lab))
                except NotBuilt as e:
                    report(number, title, "not built yet", "%s (%s)" % (title, e))
                except (StepFailed, EOFError, TimeoutError, subprocess.TimeoutExpired) as e:
                    report(number, title, "failed", "%s: %s" % (title, e))
                    tail = lab.agent_log_tail()
                    if tail:
                        print("  the agent's last log lines:\n" + tail, flush=True)
                    break
        finally:
            lab.stop_all()
            lab.daemon = None
    print("lab: %d passed, %d failed, %d not built yet" % (outcome["passed"], outcome["failed"],
                                                          outcome["not built yet"]), flush=True)
    return 1 if outcome["failed"] else 0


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
    ap = argparse.ArgumentParser(description="The station lab: the real agent among the test peers.")
    ap.add_argument("--agent", required=True, help="the zarvo-qeagent executable")
    ap.add_argument("--protoc", required=True, help="protoc, for the daemon's messages")
    ap.add_argument("--schemas", required=True, help="the folder of the schema files")
    ap.add_argument("--protobuf-include", required=True, help="the folder of protobuf's own .proto files")
    ap.add_argument("--keep", action="store_true", help="leave the processes running after the steps")
    ap.add_argument("--log", action="store_true", help="follow the agent's log")
    args = ap.parse_args(argv)
    for name in ("agent", "protoc"):
        path = getattr(args, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            ap.error("--%s: no executable %s (build first: cmake --build build)" % (name, path))
    for name in ("schemas", "protobuf_include"):
        if not os.path.isdir(getattr(args, name)):
            ap.error("--%s: no folder %s" % (name.replace("_", "-"), getattr(args, name)))
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
