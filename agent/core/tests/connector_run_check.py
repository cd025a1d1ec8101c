#!/usr/bin/python3
"""The shipped executable as a station: under the test configuration daemon,
given a server by the daemon's connect order, it registers with the test
management server (NEWBIE -> GOTIT), reports itself accepted with the station
identifier it was granted, and after a restart logs in to the same server
(START / CHALLENGE / LOGIN) with the credentials it keeps in its cache.

    connector_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE [--long]

--long runs only the checks that wait for real reconnection delays (minutes).
"""

import os
import re
import socket
import sys
import threading
import time

from zvtest.configd import Configd
from owner_run_check import FIRST_REQUEST, SPECIFIED, Checks, Failure, expect, run_cases, terminate_answered
from zvtest.server import PeerError, Server

here = os.path.dirname(os.path.abspath(__file__))

PASSWORD = "New-pw-37"
QESKAN = 400  # zv.APP_QESKAN
STATION = "station-9"

REGISTRATION = ["handshake", "expect ~NEWBIE .*", "sealed-body " + PASSWORD, "send GOTIT OK " + STATION,
                "expect START", "send CHALLENGE {random}", "login " + STATION, "send AUTHORIZE OK 0 0",
                "expect OFFLINEDONE %Z"]
# The installed software is reported at every log-in, empty while the daemon
# has named none.
INSTALLED = ["expect ~INSTALLED( %Z)?", "expect ~MODULES( %Z)?"]
LOGIN = ["handshake", "expect START", "send CHALLENGE {random}", "login " + STATION, "send AUTHORIZE OK 0 0",
         "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*", "expect GETCONFIG 145", "expect ~NETADDRESS( .*)?",
         "send PING 3", "expect ~PONG 3 [0-9]+"]


class ScriptRun:
    """A server script run on its own thread while the daemon drives the agent."""

    def __init__(self, server, lines, then=None):
        self.server, self.failure = server, "not ended"
        self.thread = threading.Thread(target=self._run, args=(lines, then), daemon=True)
        self.thread.start()

    def _run(self, lines, then):
        self.failure = self.server.run_script(lines)
        if self.failure is None and then:
            try:
                then(self.server)
            except PeerError as e:
                self.failure = str(e)

    def join(self, timeout=30):
        self.thread.join(timeout)
        expect(not self.thread.is_alive(), "the server script ended")
        expect(self.failure is None, "server script", self.failure)


def reports_until(c, d, done, what, limit=40):
    """The agent's state reports until one satisfies `done`."""
    seen = []
    for _ in range(limit):
        message = c.next_message(d)
        if message.tag != c.Out.MY_INFO_NOTIFICATION:
            continue
        seen.append(message.info)
        if done(message.info):
            return message.info
    raise Failure("no report " + what + "".join("\n  " + str(s)[:400] for s in seen))


def wait_until_unchanged(path, quiet, limit=90):
    """Waits until the file at `path` (replaced atomically on each write) has
    kept its inode for `quiet` seconds."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        try:
            inode = os.stat(path).st_ino
        except FileNotFoundError:
            inode = None
        if inode != last:
            last, since = inode, time.monotonic()
        elif inode is not None and time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)
    raise Failure("%s kept changing" % path)


def accepted(info):
    return info.WhichOneof("mode") == "accepted_by_server" and info.station.id == STATION


def start(c, d):
    expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
    d.send_message(c.response(1, c.config()))


def send_known_station_order(c, d, port, certificate):
    """The daemon's order to connect to the server at `port` as station-7,
    password "pw"."""
    order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
    order.qe_data.server = "127.0.0.1:%d" % port
    order.qe_data.certificate = certificate
    order.qe_data.login = "station-7"
    order.qe_data.password = "pw"
    d.send_message(order)


def case_register_then_log_in_after_restart(c, keys):
    # One server throughout, so that its port stays the station's.
    with Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None) as server:
        port = server.port
        with open(server.key.cert, "rb") as f:
            certificate = f.read()
        run = ScriptRun(server, REGISTRATION)
        with Configd(c.agent) as d:
            start(c, d)
            first = reports_until(c, d, lambda info: True, "at start")
            expect(first.WhichOneof("mode") is None and not first.HasField("station"), "standalone at start", first)
            order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
            order.qe_data.server = "127.0.0.1:%d" % port
            order.qe_data.certificate = certificate
            order.qe_data.newbie = True
            d.send_message(order)
            answer = c.next_message(d)
            expect(answer.tag == c.Out.CONNECT_TO_QE_RESPONSE and not answer.HasField("error"), "connect answer",
                   answer)
            info = reports_until(c, d, accepted, "accepted by the server")
            expect(info.accepted_by_server.endswith(":%d" % port), "accepted by this server", info)
            expect(any(r.WhichOneof("state") == "connecting" for r in info.log), "the attempt is logged", info)
            run.join()
            d.terminate()
            status, _, err = d.wait()
        expect(status == 107, "status", status, err[-3000:])
        expect(PASSWORD not in err, "the password never reaches the log")

        run = ScriptRun(server, ["accept"] + LOGIN)
        with Configd(c.agent) as d:
            start(c, d)
            reports_until(c, d, accepted, "accepted after the restart")
            run.join()
            status, _, err = terminate_answered(d, server)
        expect(status == 107, "status after the restart", status, err[-3000:])
        expect(PASSWORD not in err, "the password never reaches the log")


def case_queued_reports_survive_a_kill(c, keys):
    """100 threat reports of a running component queued while the server is
    away, the agent killed with SIGKILL, restarted, the server back: all
    arrive, in order, once each."""
    count = 100
    with Server(password="pw", workdir=keys, log=lambda text: None) as keyed:
        with open(keyed.key.cert, "rb") as f:
            certificate = f.read()
    # The server's port, held without listening while the server is away.
    reserved = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    reserved.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    reserved.bind(("127.0.0.1", 0))
    port = reserved.getsockname()[1]
    with Configd(c.agent) as d:
        start(c, d)
        send_known_station_order(c, d, port, certificate)
        running = c.In(tag=c.In.APPINFO_NOTIFICATION)
        component = running.appinfo.add()
        component.app, component.pid = QESKAN, 4242
        d.send_message(running)
        for i in range(count):
            message = c.In(tag=c.In.THREATS_NOTIFICATION)
            threat = message.threat.add()
            threat.detection_time = 1700000000 + i
            threat.owner = "owner-%03d" % i
            event = threat.history.add()
            event.event, event.event_time, event.origin, event.origin_pid = 1, 1700000000 + i, QESKAN, 4242
            event.report.object = b"f-%03d" % i
            virus = event.report.virus.add()
            virus.type, virus.name = 1, "EICAR"
            d.send_message(message)
        # The link is read in order: the answer to a later order (the same
        # connect order again) means every notification above was taken,
        # however slowly the agent runs.
        send_known_station_order(c, d, port, certificate)
        answers = 0
        while answers < 2:
            answers += d.read_message(c.Out, timeout=60).tag == c.Out.CONNECT_TO_QE_RESPONSE
        # Saved within a second of each change: once the store file has not
        # been replaced for a while, the last change is in it.
        wait_until_unchanged(os.path.join(c.state_dir, "store"), quiet=2.5)
        d.proc.kill()
        status, _, err = d.wait()
    expect(status == -9, "killed", status, err[-2000:])

    key, cert = os.path.join(keys, "server.key"), os.path.join(keys, "server.pem")
    # The queue hands its head over at the log-in, before the installed
    # software is reported, which waits in the same lane for its answer.
    script = ["session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"]

    def reports(server):
        # The configuration manager's requests share the reports' lane.
        for i in range(count):
            cmd = server.receive_answering()
            if not re.fullmatch(r"VIRUS .* f-%03d .*" % i, cmd.line, re.S):
                raise PeerError("expected report %d, received %r" % (i, cmd.line))
            server.send("ACCEPTED")
            server.channel.flush()
        # A report sent twice would arrive here instead of the answer.
        server.send("PING 9")
        server.channel.flush()
        cmd = server.receive_answering()
        if not cmd.line.startswith("PONG 9 "):
            raise PeerError("expected PONG 9, received %r" % cmd.line)

    reserved.close()
    # A slow start under load must not end the script: the agent's first
    # attempt follows its first configuration pass.
    with Server(password="pw", key=key, cert=cert, port=port, timeout=60, log=lambda text: None) as server:
        run = ScriptRun(server, script, reports)
        with Configd(c.agent) as d:
            start(c, d)
            run.join(120)
            status, _, err = terminate_answered(d, server)
        expect(status == 107, "status after the restart", status, err[-3000:])


def case_reconnects_inside_the_window_after_the_server_closes(c, keys):
    """On the real clock: the server closes a logged-in connection and the
    agent connects again 120 to 180 seconds later."""
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as server:
        with open(server.key.cert, "rb") as f:
            certificate = f.read()
        run = ScriptRun(server, ["session", "expect OFFLINEDONE %Z", "close"])
        with Configd(c.agent) as d:
            start(c, d)
            send_known_station_order(c, d, server.port, certificate)
            run.join()
            closed = time.monotonic()
            server.channel = None
            server.accept(timeout=200)
            waited = time.monotonic() - closed
            expect(119 <= waited <= 185, "reconnection after %.1f s" % waited)
            d.terminate()
            d.wait()


QUICK = [case_register_then_log_in_after_restart, case_queued_reports_survive_a_kill]
LONG = [case_reconnects_inside_the_window_after_the_server_closes]


def main(argv):
    cases = QUICK
    if len(argv) == 6 and argv[5] == "--long":
        cases = LONG
        argv = argv[:5]
    return run_cases(argv, cases, with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
