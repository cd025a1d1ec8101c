#!/usr/bin/python3
"""The shipped executable scanning for its server: logged in to the test
management server, under the test configuration daemon (which answers
GET_LUMBRA_REQUEST with the socket of the test scanning service), a QESKAN
from the server runs through the scanning service over a folder holding the
EICAR test text and a clean file; the server receives ISCANSTATE STARTED, the
running and final ISCANSTAT (the threat counted) and ISCANSTATE DONE, and the
daemon hears that scanning began and ended.

    scan_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import json
import os
import subprocess
import sys
import threading

from zvtest.configd import Configd
from owner_run_check import FIRST_REQUEST, Failure, expect, run_cases, terminate_answered
from zvtest.scanner import EICAR
from zvtest.server import PeerError, Server, quote
from zvtest.socket_dir import Near

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")

STATION, PASSWORD = "station-7", "pw"
# What the server sees of a logged-in station before it orders anything.
SESSION = ["session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"]


class ScannerPeer:
    """testing/scanner/scanner.py on a socket of its own (in `workdir` where
    its path fits), with its database `db_path` and any further `options`;
    every JSON line it prints is kept."""

    def __init__(self, workdir, protoc, schemas, include, options=()):
        self.sockets = Near(workdir)
        self.socket = os.path.join(self.sockets.name, "lumbra.sock")
        self.db_path = os.path.join(workdir, "threats.db")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(root, "testing", "scanner", "scanner.py"), "--socket", self.socket,
             "--db", self.db_path, "--protoc", protoc, "--schemas", schemas,
             "--protobuf-include", include, *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        expect(first and "listening" in json.loads(first), "the scanning service listens", first,
               self.proc.stderr.read() if not first else "")
        self.events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def received(self, tag):
        return [e["received"] for e in self.events if e.get("received", {}).get("tag") == tag]

    def command(self, command):
        """One command of the peer's standard input (a JSON object)."""
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.sockets.cleanup()


class DaemonSide:
    """The daemon's side once the agent runs: answers GET_LUMBRA_REQUEST with
    the scanning service's socket and keeps every other message."""

    def __init__(self, c, d, socket_path):
        self.c, self.d, self.socket_path = c, d, socket_path
        self.messages, self.lumbra_requests = [], 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                message = self.d.read_message(self.c.Out, timeout=0.2)
            except (TimeoutError, EOFError, OSError):
                if self.d.proc.poll() is not None:
                    return
                continue
            if message.tag == self.c.Out.GET_LUMBRA_REQUEST:
                self.lumbra_requests += 1
                self.d.send_message(self.c.In(tag=self.c.In.GET_LUMBRA_RESPONSE, socket_path=self.socket_path))
            else:
                self.messages.append(message)

    def with_tag(self, tag):
        return [m for m in self.messages if m.tag == tag]

    def close(self):
        self.stop.set()
        self.thread.join(5)


class Station:
    """The agent under the daemon, logged in to `server` with the station's
    credentials; `stop` ends it (STOP answered) and returns its log."""

    def __init__(self, c, server, socket_path):
        self.c, self.server = c, server
        self.d = Configd(c.agent)
        self.d.__enter__()
        expect(self.d.read_raw_frame() == FIRST_REQUEST, "first frame")
        self.d.send_message(c.response(1, c.config()))
        order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
        order.qe_data.server = "127.0.0.1:%d" % server.port
        with open(server.key.cert, "rb") as f:
            order.qe_data.certificate = f.read()
        order.qe_data.login = STATION
        order.qe_data.password = PASSWORD
        self.d.send_message(order)
        self.daemon = DaemonSide(c, self.d, socket_path)
        failure = server.run_script(SESSION)
        expect(failure is None, "log-in at the server", failure, self.log_tail())

    def log_tail(self):
        return bytes(self.d._err).decode("utf-8", "replace")[-3000:]

    def stop(self):
        self.daemon.close()
        status, _, err = terminate_answered(self.d, self.server)
        self.d.__exit__(None, None, None)
        expect(status == 107, "status", status, err[-3000:])
        return err


def case_server_scan_runs_through_the_scanning_service(c, keys):
    protoc, schemas, include = sys.argv[2:5]
    folder = os.path.join(keys, "to-scan")
    os.mkdir(folder)
    with open(os.path.join(folder, "eicar.com"), "wb") as f:
        f.write(EICAR)
    with open(os.path.join(folder, "clean.txt"), "w") as f:
        f.write("nothing to see\n")
    peer = ScannerPeer(keys, protoc, schemas, include)
    try:
        with Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None) as server:
            station = Station(c, server, peer.socket)
            settings = "QESkanPaths %s ScanInteractive 1 InfectedFiles 2" % folder
            server.send("QESKAN %s x" % quote(settings))
            server.channel.flush()
            try:
                seen = server.receive_until(lambda cmd: cmd.name == "ISCANSTATE" and cmd.split()[0] != "STARTED", 60)
            except PeerError as e:
                raise Failure("the scan's reports at the server: %s" % e, station.log_tail(), peer.events)
            err = station.stop()
    finally:
        peer.close()
    states = [cmd.split() for cmd in seen if cmd.name == "ISCANSTATE"]
    stats = [cmd for cmd in seen if cmd.name == "ISCANSTAT"]
    expect(len(states) == 2 and states[0][0] == "STARTED" and states[-1][0] == "DONE", "ISCANSTATE", states,
           err[-3000:])
    scan_id = states[0][1]
    expect(states[-1][1] == scan_id, "one scan id", states)
    expect(stats and all(cmd.split()[0] == scan_id for cmd in stats), "ISCANSTAT of the scan", stats)
    # id, then "1", files scanned, objects, bytes, reserved, two estimates,
    # the 8 virus counters (known viruses first), cured, deleted,
    # quarantined, ignored, errors, the object last scanned.
    final = stats[-1].params.split()
    expect(len(final) == 22, "ISCANSTAT has 21 tokens after the id", final)
    expect(final[1:5] == ["1", "2", "2", str(len(EICAR) + len("nothing to see\n"))], "files and bytes", final)
    expect(final[8] == "1" and final[9:16] == ["0"] * 7, "the EICAR file counted as one known virus", final)
    expect(final[16:21] == ["0", "0", "1", "0", "0"], "quarantined, as InfectedFiles 2 asks", final)
    expect(peer.received("START_SCAN_REQUEST"), "the scanning service got the scan", peer.events)
    operations = peer.received("THREAT_OP_REQUEST")
    expect(len(operations) == 1 and operations[0].get("op") == "THREAT_OP_QUARANTINE", "one quarantine asked for",
           operations)
    expect(station.daemon.lumbra_requests == 1, "the daemon asked once for the service", station.daemon.lumbra_requests)
    notes = station.daemon.with_tag(c.Out.QESKAN_NOTIFICATION)
    expect(len(notes) == 2 and not notes[0].HasField("error") and notes[1].error.code == 0,
           "the daemon hears that scanning began and ended", notes)
    expect(not [l for l in err.splitlines() if l.startswith("Error:")], "no error", err[-3000:])


CASES = [case_server_scan_runs_through_the_scanning_service]


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES, with_keys=True))
