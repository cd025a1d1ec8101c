#!/usr/bin/python3
"""The shipped executable's scheduler under its server: logged in to the test
management server, the agent asks for its schedule on SCHEDULECHANGED, takes
the SCHEDULE with a log job every minute (scheduled one minute ahead) and an
EXECUTEJOB of a run task, which runs its shell command at once and reports
JOBEXECUTED with the exit status to the server; then the minute job's first
launch is awaited and its JOBEXECUTED checked.

    schedule_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import os
import re
import sys

from scan_run_check import Failure, PeerError, Server, Station, expect, quote, run_cases
from scan_run_check import PASSWORD
from zvtest.server import ScheduleText

here = os.path.dirname(os.path.abspath(__file__))


def log_job_every_minute(job, message):
    return (ScheduleText().number(job, "Job", "State", 1).text(job, "Action", "Class", "log_job_t")
            .text(job, "Action", "Name", "minute log").text(job, "Action", "Log", message)
            .text(job, "Time", "Class", "every_N_mins_job_t").number(job, "Time", "Every", 1))


def run_task(job, name, command, args):
    return (ScheduleText().text(job, "Action", "Class", "run_job_t").text(job, "Action", "Name", name)
            .text(job, "Action", "Path", command).text(job, "Action", "Args", args)
            .flag(job, "Action", "Synchronous", True))


def case_schedule_and_instant_job(c, keys):
    marker = os.path.join(keys, "ran")
    with Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None) as server:
        station = Station(c, server, os.path.join(keys, "no-scanner.sock"))
        # The schedule is the answer to the agent's GETMYSCHEDULE, which the
        # server's SCHEDULECHANGED asks for.
        schedule = log_job_every_minute("11", "minute passed")
        # The log-in's GETMYSCHEDULE gets the same schedule: an empty one would wipe it.
        server.schedule = schedule
        failure = server.run_script(["send SCHEDULECHANGED", "expect GETMYSCHEDULE", "send SCHEDULE %s" % schedule,
                                     "send EXECUTEJOB %s" % run_task("12", "touch marker", "/usr/bin/touch", marker)])
        expect(failure is None, "the schedule's exchange", failure, station.log_tail())
        try:
            seen = server.receive_until(lambda cmd: cmd.name == "JOBEXECUTED", 60)
            server.send("ACCEPTED")
            server.channel.flush()
        except PeerError as e:
            raise Failure("JOBEXECUTED at the server: %s" % e, station.log_tail())
        # The minute job's first launch, a minute after the schedule came.
        try:
            periodic = server.receive_until(lambda cmd: cmd.name == "JOBEXECUTED" and "11" in cmd.split(), 90)
            server.send("ACCEPTED")
            server.channel.flush()
        except PeerError as e:
            raise Failure("the minute job's JOBEXECUTED at the server: %s" % e, station.log_tail())
        err = station.stop()
    launched = periodic[-1].split()
    expect("minute log" in launched and "Success" in launched, "JOBEXECUTED names the minute job and its success",
           periodic[-1])
    result = seen[-1].split()
    expect("touch marker" in result and "12" in result and "Process exit code is #0" in result,
           "JOBEXECUTED names the job, its id and its exit status", seen[-1])
    expect(os.path.exists(marker), "the run task's command ran")
    lines = err.splitlines()
    # No scanning service runs here: the client's failed connection is the one error.
    errors = [l for l in lines if l.startswith("Error:") and not l.startswith("Error: Cannot connect to Lumbra: ")]
    expect(not [l for l in lines if "Schedule parse failed" in l] and not errors, "no error", err[-3000:])
    afresh = [l for l in lines if re.fullmatch(r"Debug: \[Scheduler\] Task scheduled afresh for .*", l)]
    expect(len(afresh) >= 1, "the minute job was scheduled", err[-3000:])
    expect("Info: [Scheduler] Sheduled log message: minute passed" in lines, "the minute job logged its message",
           err[-3000:])


CASES = [case_schedule_and_instant_job]


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES, with_keys=True))
