"""Test scanning service: the service's side of the agent's scanning link.

Listens on a unix-domain stream socket and speaks the link's framing: a
4-byte body length in host byte order, then one serialized lm.ClientMessage
(from the agent) or lm.ServerMessage (to the agent), at most 64 MiB.

Automatic answers (unless --manual):
  SUBSCRIBE_TO_SCAN_INFO   remembers the report flags of the connection
  SUBSCRIBE_TO_THREATS     THREATS_SUBSCRIBED with the database path and the
                           latest history id
  START_SCAN_REQUEST       START_SCAN_RESPONSE with a new task id, then a real
                           walk of the included paths (excluded ones skipped):
                           SCAN_INFO_NOTIFICATION with the reports of the
                           files and the progress, the progress at most once
                           per progress interval of the subscription (or of
                           --progress-interval-ms) and after the last file,
                           then one with the result. A file
                           that contains "ZARVO-TEST-VIRUS" or the EICAR
                           test text is a known virus, "ZARVO-TEST-ADWARE"
                           adware: the threat and its
                           DETECT event go to the database, the report carries
                           the threat id, and THREATS_NOTIFICATION follows;
                           the scan then waits for the operation on it.
  INTERRUPT_SCAN_REQUEST   INTERRUPT_SCAN_RESPONSE; the scan ends with
                           EC_CANCELED
  THREAT_OP_REQUEST        THREATS_OP_RESPONSE with the operation performed
                           (a test virus is incurable: cure-or-X does X), its
                           event in the database and THREATS_NOTIFICATION.
                           Files are never touched.
Reports go out as the connection's flags ask (threat reports always).

Every received message is printed on standard output as one JSON line
{"received": {...}}; "{"listening": PATH}" comes first and
{"closed": true} when the agent goes. Standard input takes one JSON command
per line, acted on in order:
  {"send": {...ServerMessage in protobuf JSON...}}   (may lack required fields)
  {"raw": "HEX"}                                     bytes as they are
  {"close": true}                                    closes the agent's socket
  {"notify": HISTORY_ID}                             THREATS_NOTIFICATION

Example by hand:
  scanner.py --socket /tmp/lumbra.sock --db /tmp/threats.db --wal
"""

import argparse
import hashlib
import json
import os
import socket
import sqlite3
import stat
import struct
import sys
import tempfile
import time

from zvtest import ROOT, wakeup
from zvtest.configd import compile_schemas

MAX_FRAME = 64 << 20

SCHEMA = """
CREATE TABLE IF NOT EXISTS threat (
  threat_id INTEGER PRIMARY KEY,
  moment INTEGER NOT NULL,
  path BLOB,
  sha1 BLOB,
  owner_uid INTEGER,
  owner_user TEXT,
  remote_ip TEXT,
  remote_user TEXT,
  remote_domain TEXT,
  sha256 BLOB);
CREATE TABLE IF NOT EXISTS history (
  history_id INTEGER PRIMARY KEY,
  threat_id INTEGER NOT NULL REFERENCES threat(threat_id),
  moment INTEGER NOT NULL,
  origin INTEGER NOT NULL,
  origin_pid INTEGER NOT NULL,
  event INTEGER NOT NULL,
  scanreport BLOB,
  neutralized INTEGER,
  error_code INTEGER,
  error_what TEXT);
"""

# The anti-virus test file's text (EICAR), found as a known virus.
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# Marker in a file's content: (virus type name, virus name).
MARKERS = [(b"ZARVO-TEST-VIRUS", "KV_KNOWN_VIRUS", "Zarvo.Test.Virus"),
           (b"ZARVO-TEST-ADWARE", "KV_ADWARE", "Zarvo.Test.Adware"),
           (EICAR, "KV_KNOWN_VIRUS", "EICAR-Test-File")]


class PeerError(Exception):
    pass


def load_messages(protoc, schemas, include):
    # Every generated module is loaded here, so their folder goes at once.
    with tempfile.TemporaryDirectory(prefix="scanner-pb-") as out:
        compile_schemas(protoc, schemas, include, out)
        import lumbra_client_ipc_pb2
        import error_pb2
        import scan_report_pb2
        import threat_pb2
        import action_pb2
        sys.path.remove(out)
    from google.protobuf import json_format
    return lumbra_client_ipc_pb2, error_pb2, scan_report_pb2, threat_pb2, action_pb2, json_format


class ThreatsDb:
    """The service's own database; every write is committed at once."""

    def __init__(self, path, wal):
        self.path = path
        self.db = sqlite3.connect(path, isolation_level=None)
        if wal:
            self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(SCHEMA)

    def latest_history_id(self):
        return self.db.execute("SELECT COALESCE(MAX(history_id), 0) FROM history").fetchone()[0]

    def add_threat(self, path, content, owner_uid, owner_user):
        cur = self.db.execute(
            "INSERT INTO threat (moment, path, sha1, owner_uid, owner_user, sha256) VALUES (?, ?, ?, ?, ?, ?)",
            (int(time.time()), path, hashlib.sha1(content).digest(), owner_uid, owner_user,
             hashlib.sha256(content).digest()))
        return cur.lastrowid

    def add_event(self, threat_id, origin, pid, event, report=None, neutralized=None, error=None):
        code, what = error if error else (None, None)
        cur = self.db.execute(
            "INSERT INTO history (threat_id, moment, origin, origin_pid, event, scanreport, neutralized,"
            " error_code, error_what) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (threat_id, int(time.time()), origin, pid, event, report, neutralized, code, what))
        return cur.lastrowid

    def has_threat(self, threat_id):
        return self.db.execute("SELECT 1 FROM threat WHERE threat_id = ?", (threat_id,)).fetchone() is not None


class Scan:
    """One task: the files still to scan, walked on demand."""

    def __init__(self, task_id, request, origin_uid):
        self.task_id = task_id
        self.request = request
        self.origin_uid = origin_uid
        self.enqueued = int(time.time())
        excluded = [os.fsdecode(p) for p in request.excluded_path]
        self.files = []
        for path in (os.fsdecode(p) for p in request.included_path):
            self.files.extend(_walk(path, excluded))
        self.done = 0
        # Reports not yet sent, and when progress last went out.
        self.pending = []
        self.progress_sent = None
        # Threats reported and not yet answered by an operation: the scan
        # goes on only once the client has said what to do with them.
        self.waiting = set()


def _walk(path, excluded):
    if any(path == e or path.startswith(e.rstrip("/") + "/") for e in excluded):
        return []
    if os.path.isdir(path) and not os.path.islink(path):
        found = []
        for name in sorted(os.listdir(path)):
            found.extend(_walk(os.path.join(path, name), excluded))
        return found
    return [path]


class Service:
    def __init__(self, args, out=sys.stdout):
        self.args = args
        self.out = out
        self.lm, self.zv_error, self.zv_report, self.zv_threat, self.zv_action, self.json = load_messages(
            args.protoc, args.schemas, args.protobuf_include)
        if os.path.lexists(args.socket):
            if not stat.S_ISSOCK(os.lstat(args.socket).st_mode):
                raise PeerError("%s exists and is no socket" % args.socket)
            os.unlink(args.socket)
        self.db = ThreatsDb(args.db, args.wal)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(args.socket)
        self.listener.listen(4)
        self.conn = None
        self.buffer = b""
        self.flags = None
        self.scans = {}
        self.next_task = 1
        self.stdin_open = True
        self.stdin_buffer = b""

    def emit(self, **event):
        self.out.write(json.dumps(event) + "\n")
        self.out.flush()

    # --- framing --------------------------------------------------------
    def send_bytes(self, data):
        if self.conn:
            try:
                self.conn.sendall(data)
            except ConnectionError:
                self.drop()

    def send(self, message, partial=False):
        body = message.SerializePartialToString() if partial else message.SerializeToString()
        self.send_bytes(struct.pack("=I", len(body)) + body)

    def frames(self):
        while len(self.buffer) >= 4:
            (size,) = struct.unpack("=I", self.buffer[:4])
            if size == 0 or size > MAX_FRAME:
                raise PeerError("frame length %d out of range" % size)
            if len(self.buffer) < 4 + size:
                return
            body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
            message = self.lm.ClientMessage()
            message.ParseFromString(body)
            yield message

    def server_message(self, tag, **fields):
        message = self.lm.ServerMessage(tag=getattr(self.lm.ServerMessage, tag))
        for name, value in fields.items():
            setattr(message, name, value)
        return message

    # --- requests -------------------------------------------------------
    def handle(self, message):
        self.emit(received=json.loads(self.json.MessageToJson(message, preserving_proto_field_name=True)))
        if self.args.manual:
            return
        C = self.lm.ClientMessage
        if message.tag == C.SUBSCRIBE_TO_SCAN_INFO:
            self.flags = message.info_options
        elif message.tag == C.SUBSCRIBE_TO_THREATS:
            self.send(self.server_message("THREATS_SUBSCRIBED", dbpath=os.path.abspath(self.db.path),
                                          history_id=self.db.latest_history_id()))
        elif message.tag == C.START_SCAN_REQUEST:
            self.start_scan(message)
        elif message.tag == C.INTERRUPT_SCAN_REQUEST:
            self.interrupt(message.task_id)
        elif message.tag == C.THREAT_OP_REQUEST:
            self.threat_op(message)

    def error(self, code, what=None):
        error = self.zv_error.Error(code=code)
        if what:
            error.what = what
        return error

    def start_scan(self, message):
        if not message.HasField("serial") or not message.HasField("scan_request"):
            raise PeerError("START_SCAN_REQUEST without serial or scan_request")
        response = self.server_message("START_SCAN_RESPONSE", serial=message.serial)
        if self.args.refuse_scans:
            response.error.CopyFrom(self.error(self.args.refuse_scans))
            self.send(response)
            return
        scan = Scan(self.next_task, message.scan_request, os.getuid())
        self.next_task += 1
        self.scans[scan.task_id] = scan
        response.task_id = scan.task_id
        self.send(response)

    def interrupt(self, task_id):
        response = self.server_message("INTERRUPT_SCAN_RESPONSE", task_id=task_id)
        scan = self.scans.pop(task_id, None)
        if scan is None:
            response.error.CopyFrom(self.error(self.zv_error.EC_INVALID_ARGUMENT, "no such task"))
        self.send(response)
        if scan is not None:
            self.finish(scan, self.zv_error.EC_CANCELED)

    def threat_op(self, message):
        for scan in self.scans.values():
            scan.waiting.discard(message.threat_id)
        response = self.server_message("THREATS_OP_RESPONSE", serial=message.serial)
        if not self.db.has_threat(message.threat_id):
            response.error.CopyFrom(self.error(self.zv_error.EC_RECORD_NOT_FOUND))
            self.send(response)
            return
        T = self.zv_action
        op = message.op
        performed = {T.THREAT_OP_CURE_OR_QUARANTINE: T.THREAT_OP_QUARANTINE,
                     T.THREAT_OP_CURE_OR_DELETE: T.THREAT_OP_DELETE}.get(op, op)
        if performed == T.THREAT_OP_CURE:
            response.error.CopyFrom(self.error(self.zv_error.EC_INVALID_ARGUMENT, "threat is incurable"))
            self.send(response)
            return
        event = {T.THREAT_OP_QUARANTINE: "QUARANTINE", T.THREAT_OP_DELETE: "DELETE",
                 T.THREAT_OP_IGNORE: "IGNORE"}.get(performed)
        response.op = performed
        self.send(response)
        if event:
            history_id = self.db.add_event(message.threat_id, message.origin, message.pid,
                                           getattr(self.zv_threat.FileEvent, event),
                                           neutralized=1 if event != "IGNORE" else 0)
            self.send(self.server_message("THREATS_NOTIFICATION", history_id=history_id))

    # --- scanning -------------------------------------------------------
    def info(self, scan, state):
        info = self.lm.ScanInfo(task_id=scan.task_id, state=getattr(self.lm, state))
        info.details.origin = scan.request.origin
        info.details.origin_pid = scan.request.origin_pid
        info.details.origin_uid = scan.origin_uid
        info.details.enqueue_time = scan.enqueued
        return info

    def notify(self, info):
        message = self.server_message("SCAN_INFO_NOTIFICATION")
        message.info.add().CopyFrom(info)
        self.send(message)

    def progress_interval(self):
        if self.args.progress_interval_ms is not None:
            return self.args.progress_interval_ms / 1000.0
        return self.flags.progress_interval_ms / 1000.0 if self.flags else 0.0

    def send_pending(self, scan, progress, threat=None):
        """One SCAN_INFO_NOTIFICATION with the reports held back (and `threat`),
        and the progress when `progress`; nothing when there is neither."""
        info = self.info(scan, "SCAN_STATE_RUNNING")
        if progress:
            info.progress.traverse_done = True
            info.progress.files_to_scan = len(scan.files)
            info.progress.files_scanned = scan.done
            if scan.done:
                info.progress.scanning_now = os.fsencode(scan.files[scan.done - 1])
            scan.progress_sent = time.monotonic()
        for entry in scan.pending + ([threat] if threat is not None else []):
            info.report.add().CopyFrom(entry)
        scan.pending = []
        if progress or info.report:
            self.notify(info)

    def scan_one(self, scan):
        path = scan.files[scan.done]
        scan.done += 1
        report = self.zv_report.ScanReport(object=os.fsencode(path))
        threat_report = None
        try:
            with open(path, "rb") as f:
                content = f.read()
            report.size = len(content)
            for marker, kind, name in MARKERS:
                if marker in content:
                    report.virus.add(type=getattr(self.zv_report, kind), name=name)
        except FileNotFoundError:
            report.error = self.zv_report.KV_FILE_NOT_FOUND
        except PermissionError:
            report.error = self.zv_report.KV_NO_ACCESS
        except OSError:
            report.error = self.zv_report.KV_READ_ERROR
        entry = None
        threat_entry = None
        if report.virus:
            st = os.stat(path)
            threat_id = self.db.add_threat(os.fsencode(path), content, st.st_uid, None)
            history_id = self.db.add_event(threat_id, scan.request.origin, scan.request.origin_pid,
                                           self.zv_threat.FileEvent.DETECT, report.SerializeToString(),
                                           neutralized=0)
            threat_entry = self.lm.ScanInfoReport(threat_id=threat_id)
            threat_entry.scanreport.CopyFrom(report)
            scan.waiting.add(threat_id)
            threat_report = history_id
        elif report.HasField("error") and self.flags and self.flags.report_errors:
            entry = self.lm.ScanInfoReport()
        elif not report.HasField("error") and self.flags and self.flags.report_clean:
            entry = self.lm.ScanInfoReport()
        if entry is not None:
            entry.scanreport.CopyFrom(report)
            scan.pending.append(entry)
        due = (scan.progress_sent is None or scan.done == len(scan.files) or
               time.monotonic() - scan.progress_sent >= self.progress_interval())
        if due or threat_entry is not None or len(scan.pending) >= 256:
            self.send_pending(scan, due, threat_entry)
        if threat_report is not None:
            self.send(self.server_message("THREATS_NOTIFICATION", history_id=threat_report))

    def finish(self, scan, status):
        self.send_pending(scan, False)
        info = self.info(scan, "SCAN_STATE_FINISHED")
        info.result.stop_time = int(time.time())
        info.result.final_status = status
        self.notify(info)

    def runnable(self):
        return any(not scan.waiting for scan in self.scans.values())

    def step_scans(self):
        for task_id in list(self.scans):
            scan = self.scans[task_id]
            if scan.waiting:
                continue
            if scan.done < len(scan.files):
                self.scan_one(scan)
            else:
                del self.scans[task_id]
                self.finish(scan, self.args.final_status)

    # --- commands -------------------------------------------------------
    def command(self, line):
        command = json.loads(line)
        if "send" in command:
            message = self.lm.ServerMessage()
            self.json.ParseDict(command["send"], message)
            self.send(message, partial=True)
        elif "raw" in command:
            self.send_bytes(bytes.fromhex(command["raw"]))
        elif "notify" in command:
            self.send(self.server_message("THREATS_NOTIFICATION", history_id=int(command["notify"])))
        elif command.get("close"):
            self.drop()
        else:
            raise PeerError("unknown command: " + line)

    def drop(self):
        if self.conn:
            self.conn.close()
            self.conn = None
            self.buffer = b""
            self.scans.clear()
            self.emit(closed=True)

    def run(self):
        self.emit(listening=self.args.socket)
        while True:
            readers = [self.listener if self.conn is None else self.conn]
            if self.stdin_open:
                readers.append(sys.stdin)
            timeout = self.args.delay if self.runnable() and self.conn else None
            ready, _, _ = wakeup.select(readers, [], [], timeout)
            if sys.stdin in ready:
                chunk = os.read(sys.stdin.fileno(), 65536)
                if not chunk:
                    self.stdin_open = False
                    if self.args.exit_on_eof:
                        return
                self.stdin_buffer += chunk
                while b"\n" in self.stdin_buffer:
                    line, self.stdin_buffer = self.stdin_buffer.split(b"\n", 1)
                    if line.strip():
                        self.command(line.decode())
            if self.listener in ready:
                self.conn, _ = self.listener.accept()
            elif self.conn is not None and self.conn in ready:
                try:
                    data = self.conn.recv(65536)
                except ConnectionError:
                    data = b""
                if not data:
                    self.drop()
                    continue
                self.buffer += data
                for message in self.frames():
                    self.handle(message)
            if self.conn is not None and self.runnable() and (self.args.delay == 0 or not ready):
                self.step_scans()


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--socket", required=True, help="path of the unix socket to listen on")
    ap.add_argument("--db", required=True, help="threats database file (made when missing)")
    ap.add_argument("--wal", action="store_true", help="keep the database in WAL journal mode")
    ap.add_argument("--manual", action="store_true", help="answer nothing by itself; only the commands speak")
    ap.add_argument("--progress-interval-ms", type=int, default=None,
                    help="progress interval in place of the one the agent asks for (0: after every file)")
    ap.add_argument("--delay", type=float, default=0.0, help="seconds between two scanned files")
    ap.add_argument("--final-status", type=int, default=0, help="zv.ErrorCode that ends every scan (0: EC_OK)")
    ap.add_argument("--refuse-scans", type=int, default=0, help="answer every scan request with this zv.ErrorCode")
    ap.add_argument("--exit-on-eof", action="store_true", help="end when standard input ends")
    ap.add_argument("--schemas", default=os.path.join(ROOT, "schemas"),
                    help="folder of the link's .proto files")
    ap.add_argument("--protoc", default="/usr/bin/protoc", help="protoc, to compile the schemas")
    ap.add_argument("--protobuf-include", default="/usr/include", help="folder of protobuf's own .proto files")
    args = ap.parse_args(argv)
    if len(os.fsencode(args.socket)) >= 108:
        ap.error("--socket: path longer than a unix socket address allows (107 bytes)")
    for name in ("protoc",):
        if not os.access(getattr(args, name), os.X_OK):
            ap.error("--%s: %s is not executable" % (name, getattr(args, name)))
    if not os.path.isdir(args.schemas):
        ap.error("--schemas: %s is no folder" % args.schemas)
    if args.delay < 0:
        ap.error("--delay: must not be negative")
    return args


def main(argv):
    args = parse_args(argv)
    try:
        Service(args).run()
    except (PeerError, OSError, sqlite3.Error) as e:
        print("scanner: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


def program():
    """The body of the program testing/scanner/scanner.py."""
    wakeup.install()
    sys.exit(main(sys.argv[1:]))
