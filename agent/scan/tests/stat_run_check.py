#!/usr/bin/python3
"""The shipped executable's statistics road: the components that the test
configuration daemon reports reach the test management server as CSTART once
the station is logged in, and with engine information as VIRUSBASES,
BASESTATUS, AGENTSTATUS "SUJ" and one BEGIN per component run. And a system
report that the server orders, made by the fake support-report script.

    stat_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import hashlib
import os
import re
import sys

from zvtest.configd import Configd
from connector_run_check import INSTALLED, ScriptRun, send_known_station_order, start
from owner_run_check import Failure, expect, run_cases, terminate_answered
from zvtest.server import Server

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")

QESKAN, KORVEL = 400, 2  # zv.Application
MD5_HEX = "01ABFF" + "0" * 26
# Time, pid, child type 1 of QeSkan, its code, its user, an empty text.
CSTART = r"CSTART [0-9]{17} 4242 1 [0-9]+ root %Z"
LOGGED_IN = ["session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"] + INSTALLED


def component(message, app, pid):
    import generic_appinfo_pb2
    info = message.appinfo.add()
    info.app, info.pid = app, pid
    generic = info.Extensions[generic_appinfo_pb2.generic_info]
    generic.exe_path, generic.uid = "/opt/zarvo/bin/qeskan", 0
    return info


def engine(message):
    import kv_appinfo_pb2
    info = message.appinfo.add()
    info.app, info.pid = KORVEL, 50
    kv = info.Extensions[kv_appinfo_pb2.kv_info]
    kv.core_fingerprint, kv.core_engine_version = b"F1", "7.12"
    base = kv.virus_base.add()
    base.path, base.virus_records, base.version, base.timestamp = "/bases/a.db", 1000, 4, 0
    base.md5, base.load_result = bytes.fromhex(MD5_HEX), 0


def connect(c, d, server):
    with open(server.key.cert, "rb") as f:
        send_known_station_order(c, d, server.port, f.read())


def qeskan_run(command):
    return command.name == "BEGIN" and command.split()[-3:] == ["root", "702", "1000"]


def commands_until(server, names, limit=40):
    """The commands received until each of `names` came and the BEGIN of the
    QeSkan component's run; BEGIN is answered, the other statistics commands
    need no answer."""
    seen, wanted = [], set(names)
    while wanted or not any(qeskan_run(s) for s in seen):
        expect(len(seen) < limit, "no %s" % " ".join(sorted(wanted) or ["BEGIN of QeSkan"]), *[s.line for s in seen])
        command = server.receive()
        seen.append(command)
        wanted.discard(command.name)
        if command.name == "BEGIN":
            server.send("ACCEPTED")
            server.channel.flush()
    return seen


def check_engine_road(seen):
    """VIRUSBASES, BASESTATUS, AGENTSTATUS "SUJ", then the runs: the engine's
    own and that of the QeSkan component, with the engine's version and
    records."""
    names = [s.name for s in seen]
    order = [names.index(n) for n in ("VIRUSBASES", "BASESTATUS", "AGENTSTATUS", "BEGIN")]
    expect(order == sorted(order), "engine reports before the runs", names)
    first = {s.name: s for s in reversed(seen)}
    expect(first["VIRUSBASES"].params == "a.db 4 197001010000 1000 " + MD5_HEX, "VIRUSBASES",
           first["VIRUSBASES"].line)
    expect(first["AGENTSTATUS"].params.split()[0] == "SUJ", "AGENTSTATUS", first["AGENTSTATUS"].line)


def finish(d, server):
    status, _, err = terminate_answered(d, server)
    expect(status == 107, "status", status, err[-3000:])
    return err


def case_components_reported_before_the_log_in(c, keys):
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as server:
        run = ScriptRun(server, LOGGED_IN)
        with Configd(c.agent) as d:
            start(c, d)
            early = c.In(tag=c.In.APPINFO_NOTIFICATION)
            component(early, QESKAN, 4242)
            d.send_message(early)
            connect(c, d, server)
            run.join()
            cstart = server.receive()
            expect(re.fullmatch(CSTART, cstart.line), "CSTART after the log-in", cstart.line)
            later = c.In(tag=c.In.APPINFO_NOTIFICATION)
            component(later, QESKAN, 4242)
            engine(later)
            d.send_message(later)
            check_engine_road(commands_until(server, ["VIRUSBASES", "BASESTATUS", "AGENTSTATUS", "BEGIN"]))
            finish(d, server)


def case_components_with_an_engine_after_the_log_in(c, keys):
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as server:
        run = ScriptRun(server, LOGGED_IN)
        with Configd(c.agent) as d:
            start(c, d)
            connect(c, d, server)
            run.join()
            message = c.In(tag=c.In.APPINFO_NOTIFICATION)
            component(message, QESKAN, 4242)
            engine(message)
            d.send_message(message)
            seen = commands_until(server, ["CSTART", "VIRUSBASES", "BASESTATUS", "AGENTSTATUS", "BEGIN"])
            expect(any(re.fullmatch(CSTART, s.line) for s in seen), "CSTART", *[s.line for s in seen])
            check_engine_road(seen)
            finish(d, server)


def case_system_report_by_the_switched_script(c, keys):
    """SYSINFO START runs the script that ZRVCSD_SUPPORT_REPORT_SCRIPT names;
    its archive lies in the reports directory under `cache_dir`, and OK
    carries its SHA-256."""
    script = os.path.join(root, "testing", "sysinfo", "support-report.sh")
    env = dict(os.environ, ZRVCSD_SUPPORT_REPORT_SCRIPT=script, FAKE_SYSINFO_MODE="ok")
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as server:
        run = ScriptRun(server, LOGGED_IN)
        with Configd(c.agent, env=env) as d:
            start(c, d)
            connect(c, d, server)
            run.join()
            server.send("SYSINFO START")
            server.channel.flush()
            reports = []
            while not reports or reports[-1][0] not in ("OK", "FAIL"):
                command = server.receive()
                if command.name == "SYSINFORC":
                    reports.append(command.split())
                    server.send("ACCEPTED")
                    server.channel.flush()
            finish(d, server)
    expect([r[0] for r in reports] == ["START", "PROGRESS", "OK"], "SYSINFORC reports", reports)
    name = reports[0][1]
    archive = os.path.join(c.state_dir, "sysinfo_reports", name)
    expect(re.fullmatch(r"[0-9]+\.tgz", name) and os.path.isfile(archive), "the archive", name,
           os.listdir(os.path.dirname(archive)))
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest().upper()
    expect(reports[1] == ["PROGRESS", name, "100"] and reports[2] == ["OK", name, digest], "OK with the digest",
           reports, digest)


CASES = [case_components_reported_before_the_log_in, case_components_with_an_engine_after_the_log_in,
         case_system_report_by_the_switched_script]


def main(argv):
    return run_cases(argv, CASES, with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
