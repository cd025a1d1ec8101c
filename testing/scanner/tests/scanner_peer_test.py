#!/usr/bin/python3
"""Checks of the test scanning service: a plain client written here plays the
agent over the unix socket and reads the database with sqlite3."""

import json
import os
import socket
import sqlite3
import struct
import subprocess
import tempfile
import unittest

from zvtest import scanner as peer
from zvtest import socket_dir

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(os.path.dirname(HERE), "scanner.py")

lm, zv_error, zv_report, zv_threat, zv_action, json_format = peer.load_messages(
    "/usr/bin/protoc", os.path.join(HERE, "..", "..", "..", "schemas"), "/usr/include")


class Session:
    def __init__(self, *extra):
        self.dir = socket_dir.temporary()
        self.socket_path = os.path.join(self.dir.name, "lumbra.sock")
        self.db_path = os.path.join(self.dir.name, "threats.db")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", PEER, "--socket", self.socket_path, "--db", self.db_path, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.expect_event("listening")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.socket_path)
        self.buffer = b""

    def close(self):
        self.sock.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()
        self.dir.cleanup()

    def expect_event(self, key):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("peer ended: " + self.proc.stderr.read().decode())
            event = json.loads(line)
            if key in event:
                return event[key]

    def command(self, **command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()

    def send(self, **fields):
        message = lm.ClientMessage(**fields)
        body = message.SerializeToString()
        self.sock.sendall(struct.pack("=I", len(body)) + body)

    def read_frame(self):
        while len(self.buffer) < 4 or len(self.buffer) < 4 + struct.unpack("=I", self.buffer[:4])[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        (size,) = struct.unpack("=I", self.buffer[:4])
        body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
        return body

    def read(self):
        body = self.read_frame()
        message = lm.ServerMessage()
        message.ParseFromString(body)
        return message

    def read_until(self, done):
        seen = []
        while True:
            seen.append(self.read())
            if done(seen[-1]):
                return seen


def subscribe(s, clean=True, errors=True):
    s.send(tag=lm.ClientMessage.SUBSCRIBE_TO_SCAN_INFO,
           info_options=lm.ScanInfoOptions(progress_interval_ms=3000, report_clean=clean, report_errors=errors,
                                           report_threats=True))


def scan_request(*paths):
    return lm.ScanRequest(included_path=[os.fsencode(p) for p in paths], origin=400, origin_pid=os.getpid())


def scan_answering(s, op_for):
    """Reads until the scan's result, answering every threat report with the
    operation `op_for(report)` as the agent does; returns what came."""
    seen = []
    serial = 100
    while not seen or not has_result(seen[-1]):
        seen.append(s.read())
        for info in seen[-1].info:
            for report in info.report:
                if report.HasField("threat_id"):
                    serial += 1
                    s.send(tag=lm.ClientMessage.THREAT_OP_REQUEST, serial=serial, threat_id=report.threat_id,
                           op=op_for(report), origin=400, pid=1)
    return seen


def has_result(message):
    return message.tag == lm.ServerMessage.SCAN_INFO_NOTIFICATION and any(i.HasField("result") for i in message.info)


class ScannerPeerTest(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.TemporaryDirectory()
        for name, content in (("a-clean", b"nothing here"), ("b-virus", b"xx ZARVO-TEST-VIRUS yy"),
                              ("c-adware", b"ZARVO-TEST-ADWARE")):
            with open(os.path.join(self.files.name, name), "wb") as f:
                f.write(content)

    def tearDown(self):
        self.files.cleanup()

    def test_progress_follows_the_interval(self):
        for options, interval, expected in ((["--progress-interval-ms", "0"], 3000, [1, 2, 3]),
                                            ([], 0, [1, 2, 3]), ([], 60000, [1, 3])):
            with self.subTest(options=options, interval=interval):
                s = Session(*options)
                try:
                    s.send(tag=lm.ClientMessage.SUBSCRIBE_TO_SCAN_INFO,
                           info_options=lm.ScanInfoOptions(progress_interval_ms=interval, report_clean=True,
                                                           report_errors=True, report_threats=True))
                    s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=7,
                           scan_request=scan_request(self.files.name))
                    s.read()
                    seen = scan_answering(s, lambda r: zv_action.THREAT_OP_REPORT)
                    infos = [i for m in seen if m.tag == lm.ServerMessage.SCAN_INFO_NOTIFICATION for i in m.info]
                    self.assertEqual([i.progress.files_scanned for i in infos if i.HasField("progress")], expected)
                    self.assertEqual(len([r for i in infos for r in i.report]), 3)
                finally:
                    s.close()

    def test_scan_walks_files_and_records_threats(self):
        s = Session("--wal")
        try:
            subscribe(s)
            s.send(tag=lm.ClientMessage.SUBSCRIBE_TO_THREATS)
            subscribed = s.read()
            self.assertEqual(subscribed.tag, lm.ServerMessage.THREATS_SUBSCRIBED)
            self.assertEqual(subscribed.dbpath, s.db_path)
            self.assertEqual(subscribed.history_id, 0)
            s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=7, scan_request=scan_request(self.files.name))
            response = s.read()
            self.assertEqual((response.tag, response.serial, response.task_id),
                             (lm.ServerMessage.START_SCAN_RESPONSE, 7, 1))
            # The known virus: incurable, so cure-or-delete deletes; the adware is left.
            seen = scan_answering(s, lambda r: zv_action.THREAT_OP_CURE_OR_DELETE
                                  if r.scanreport.virus[0].type == zv_report.KV_KNOWN_VIRUS
                                  else zv_action.THREAT_OP_REPORT)
            infos = [i for m in seen if m.tag == lm.ServerMessage.SCAN_INFO_NOTIFICATION for i in m.info]
            # Progress at most once per the subscription's 3 s, and after the last file.
            self.assertEqual([i.progress.files_scanned for i in infos if i.HasField("progress")], [1, 3])
            self.assertTrue(all(i.task_id == 1 for i in infos))
            reports = [r for i in infos for r in i.report]
            self.assertEqual([r.scanreport.object.decode().rsplit("/", 1)[1] for r in reports],
                             ["a-clean", "b-virus", "c-adware"])
            self.assertEqual([r.HasField("threat_id") for r in reports], [False, True, True])
            self.assertEqual(reports[1].scanreport.virus[0].type, zv_report.KV_KNOWN_VIRUS)
            self.assertEqual(infos[-1].result.final_status, zv_error.EC_OK)
            # Two detections and the deletion; each answer before the next file.
            notified = [m.history_id for m in seen if m.tag == lm.ServerMessage.THREATS_NOTIFICATION]
            self.assertEqual(len(notified), 3)
            answers = [m for m in seen if m.tag == lm.ServerMessage.THREATS_OP_RESPONSE]
            self.assertEqual([(a.serial, a.op) for a in answers],
                             [(101, zv_action.THREAT_OP_DELETE), (102, zv_action.THREAT_OP_REPORT)])
            self.assertLess(seen.index(answers[0]), max(i for i, m in enumerate(seen) if m.info and
                                                          m.info[0].HasField("progress")))
            s.send(tag=lm.ClientMessage.THREAT_OP_REQUEST, serial=9, threat_id=999, op=zv_action.THREAT_OP_DELETE)
            self.assertEqual(s.read().error.code, zv_error.EC_RECORD_NOT_FOUND)
            self.assertTrue(os.path.exists(os.path.join(self.files.name, "b-virus")))

            # What the agent's reader queries, read by sqlite3 from outside.
            db = sqlite3.connect("file:%s?mode=ro" % s.db_path, uri=True)
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            rows = db.execute("SELECT h.event, h.origin, t.owner_uid, length(t.sha1), length(t.sha256), h.scanreport"
                              " FROM threat t, history h WHERE t.threat_id = h.threat_id ORDER BY h.history_id"
                              ).fetchall()
            self.assertEqual([r[0] for r in rows], [zv_threat.FileEvent.DETECT, zv_threat.FileEvent.DELETE,
                                                    zv_threat.FileEvent.DETECT])
            self.assertEqual([r[1:5] for r in rows], [(400, os.getuid(), 20, 32)] * 3)
            detect = zv_report.ScanReport()
            detect.ParseFromString(rows[0][5])
            self.assertEqual(detect.virus[0].name, "Zarvo.Test.Virus")
            self.assertIsNone(rows[1][5])
            db.close()
        finally:
            s.close()

    def test_flags_of_the_subscription_filter_clean_reports(self):
        s = Session()
        try:
            subscribe(s, clean=False)
            s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=1,
                   scan_request=scan_request(self.files.name, os.path.join(self.files.name, "missing")))
            seen = scan_answering(s, lambda r: zv_action.THREAT_OP_IGNORE)
            reports = [r for m in seen for i in m.info for r in i.report]
            # Threats always, the missing file as an error report, the clean one not.
            self.assertEqual(len(reports), 3)
            self.assertEqual(reports[-1].scanreport.error, zv_report.KV_FILE_NOT_FOUND)
        finally:
            s.close()

    def test_interrupt_and_refusal(self):
        s = Session("--delay", "0.5")
        try:
            subscribe(s)
            s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=1, scan_request=scan_request(self.files.name))
            self.assertEqual(s.read().task_id, 1)
            s.send(tag=lm.ClientMessage.INTERRUPT_SCAN_REQUEST, task_id=1)
            seen = s.read_until(has_result)
            responses = [m for m in seen if m.tag == lm.ServerMessage.INTERRUPT_SCAN_RESPONSE]
            self.assertEqual(len(responses), 1)
            self.assertFalse(responses[0].HasField("error"))
            self.assertEqual(seen[-1].info[0].result.final_status, zv_error.EC_CANCELED)
            s.send(tag=lm.ClientMessage.INTERRUPT_SCAN_REQUEST, task_id=1)
            self.assertTrue(s.read().HasField("error"))
        finally:
            s.close()
        s = Session("--refuse-scans", str(zv_error.EC_NOT_READY))
        try:
            s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=3, scan_request=scan_request(self.files.name))
            refused = s.read()
            self.assertEqual((refused.serial, refused.error.code, refused.HasField("task_id")),
                             (3, zv_error.EC_NOT_READY, False))
        finally:
            s.close()

    def test_manual_mode_reports_requests_and_sends_commands(self):
        s = Session("--manual")
        try:
            s.send(tag=lm.ClientMessage.START_SCAN_REQUEST, serial=5, scan_request=scan_request("/x"))
            received = s.expect_event("received")
            self.assertEqual((received["tag"], received["serial"]), ("START_SCAN_REQUEST", 5))
            # A message without its required fields, then raw bytes, then the end.
            s.command(send={"tag": "START_SCAN_RESPONSE", "serial": 5, "info": [{"task_id": 3}]})
            body = s.read_frame()
            incomplete = lm.ServerMessage()
            incomplete.ParseFromString(body)
            self.assertFalse(incomplete.IsInitialized())
            self.assertEqual((incomplete.serial, incomplete.info[0].task_id), (5, 3))
            s.command(raw="02000000ffff")
            self.assertEqual(s.read_frame(), b"\xff\xff")
            s.command(notify=42)
            self.assertEqual(s.read().history_id, 42)
            s.command(close=True)
            self.assertIsNone(s.read_frame())
        finally:
            s.close()

    def test_errors_by_hand(self):
        result = subprocess.run(["/usr/bin/python3", PEER, "--socket", "/tmp/" + "x" * 120, "--db", "/tmp/db"],
                                capture_output=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"longer than a unix socket address allows", result.stderr)
        with tempfile.NamedTemporaryFile(dir=socket_dir.base("tmp")) as taken:
            result = subprocess.run(["/usr/bin/python3", PEER, "--socket", taken.name, "--db", taken.name + ".db"],
                                    capture_output=True)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"exists and is no socket", result.stderr)
            self.assertTrue(os.path.exists(taken.name))
            self.assertFalse(os.path.exists(taken.name + ".db"))
        result = subprocess.run(["/usr/bin/python3", PEER, "--help"], capture_output=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Example by hand", result.stdout)

    def test_ctrl_c_ends_it_with_status_130(self):
        import signal
        s = Session()
        try:
            s.proc.send_signal(signal.SIGINT)
            self.assertEqual(s.proc.wait(timeout=30), 130)
            self.assertNotIn(b"Traceback", s.proc.stderr.read())
        finally:
            s.close()

    def test_no_folder_of_its_own_stays_behind(self):
        # The generated modules' folder below TMPDIR is gone once the peer
        # listens, so that even a peer ended by SIGKILL leaves nothing there.
        with socket_dir.temporary() as d:
            tmp = os.path.join(d, "tmp")
            os.mkdir(tmp)
            proc = subprocess.Popen(
                ["/usr/bin/python3", PEER, "--socket", os.path.join(d, "lumbra.sock"), "--db", os.path.join(d, "db")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "TMPDIR": tmp})
            try:
                for line in proc.stdout:
                    if "listening" in json.loads(line):
                        break
                self.assertEqual(os.listdir(tmp), [])
            finally:
                proc.kill()
                proc.communicate()


if __name__ == "__main__":
    unittest.main()
