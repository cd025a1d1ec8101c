#!/usr/bin/python3
"""The shipped executable under the test configuration daemon: it asks for its
configuration, applies it (or its fallback), reports its state, asks again on
SIGHUP and stops on SIGTERM with status 107. Messages are built from the
schemas by protoc's Python output, not by the agent's code.

    owner_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import os
import signal
import sys
import tempfile
import threading

from zvtest.configd import Configd, compile_schemas

FIRST_REQUEST = bytes.fromhex("02 00 00 00 08 01")
# zv.ConfigMode
SPECIFIED, FALLBACK = 0, 1


class Failure(Exception):
    pass


def expect(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n  " + repr(d)[:2000] for d in details))


def terminate_answered(daemon, server):
    """SIGTERM to the agent while `server` answers its STOP by closing, so that
    the agent's stop need not wait out the STOP delay; (status, stdout, stderr)."""
    answering = threading.Thread(target=server.serve, daemon=True)
    answering.start()
    daemon.terminate()
    result = daemon.wait()
    answering.join(10)
    return result


class Checks:
    def __init__(self, ipc, agent, state_dir):
        self.ipc, self.agent, self.state_dir = ipc, agent, state_dir
        self.In = ipc.Configd2QEAgentMessage
        self.Out = ipc.QEAgent2ConfigdMessage

    def config(self, log_path=None, level=1):
        import qeagent_config_pb2
        config = qeagent_config_pb2.QEAgentConfig()
        config.log_level = level
        if log_path:
            config.actual_log.type = config.actual_log.FILE
            config.actual_log.path = log_path
        else:
            config.actual_log.type = config.actual_log.STDERR
        config.var_lib_dir = self.state_dir
        config.cache_dir = self.state_dir
        return config

    def response(self, revision, config):
        message = self.In(tag=self.In.GET_CONFIG_RESPONSE, config_revision=revision)
        message.config.CopyFrom(config)
        return message

    def next_message(self, d):
        """The agent's next message; the scanning client's requests for the
        service's socket (from the second pass on) are passed over."""
        while True:
            message = d.read_message(self.Out)
            if message.tag != self.Out.GET_LUMBRA_REQUEST:
                return message

    def expect_report(self, d, revision, mode):
        report = self.next_message(d)
        expect(report.tag == self.Out.MY_INFO_NOTIFICATION, "state report", report)
        expect(report.config_revision == revision, "report revision", report)
        expect(report.info.config_mode == mode, "config mode", report)


def case_configure_sighup_sigterm(c):
    with Configd(c.agent) as d:
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
        expect(d.idle(0.3), "nothing before the configuration")
        d.send_message(c.response(1, c.config()))
        c.expect_report(d, 1, SPECIFIED)
        for revision in (1, 2):
            d.hangup()
            expect(d.read_raw_frame() == FIRST_REQUEST, "GET_CONFIG_REQUEST after SIGHUP", revision)
            d.send_message(c.response(revision, c.config()))
            if revision == 1:
                expect(d.idle(0.8), "no report for an unchanged revision")
            else:
                c.expect_report(d, 2, SPECIFIED)
        d.send_message(c.In(tag=c.In.CONNECT_TO_QE_REQUEST))
        answer = c.next_message(d)
        expect(answer.tag == c.Out.CONNECT_TO_QE_RESPONSE, "connect answer", answer)
        d.terminate()
        status, out, err = d.wait()
    expect(status == 107, "status", status, err)
    lines = err.splitlines()
    expect(sum(l == "Debug: Starting reconfiguration" for l in lines) == 2, "two passes", err)
    expect(sum(l == "Notice: SIGHUP received, config will be ordered from ConfigD" for l in lines) == 2,
           "two SIGHUPs", err)
    expect("Notice: Termination signal received, exiting..." in lines, "SIGTERM notice", err)
    expect(lines[-1] == "Notice: Exit with status 107 (Process terminated by signal)", "exit line", err)
    expect(not [l for l in lines if l.startswith("Error:")], "no error", err)


def case_fallback(c):
    bad_log = os.path.join(c.state_dir, "no-such-dir", "agent.log")
    config = c.config(log_path=bad_log)
    config.fallback.CopyFrom(c.config())
    with Configd(c.agent) as d:
        d.read_raw_frame()
        d.send_message(c.response(1, config))
        c.expect_report(d, 1, FALLBACK)
        d.terminate()
        status, _, err = d.wait()
    expect(status == 107, "status", status, err)
    lines = err.splitlines()
    expect(any(l.startswith("Error: Cannot apply specified configuration: ") for l in lines), "refusal", err)
    expect("Warning: Reset to default configuration..." in lines, "reset line", err)


def case_fallback_refused_too(c):
    bad_log = os.path.join(c.state_dir, "no-such-dir", "agent.log")
    config = c.config(log_path=bad_log)
    config.fallback.CopyFrom(c.config(log_path=bad_log))
    with Configd(c.agent) as d:
        d.read_raw_frame()
        d.send_message(c.response(1, config))
        status, _, err = d.wait()
    expect(status == 102, "status", status, err)
    lines = err.splitlines()
    expect(sum(l.startswith("Error: Cannot apply specified configuration: ") for l in lines) == 2,
           "two refusals", err)
    expect(lines[-1] == "Notice: Exit with status 102 (Invalid configuration)", "exit line", err)


def case_revision_zero(c):
    with Configd(c.agent) as d:
        d.read_raw_frame()
        d.send_message(c.response(0, c.config()))
        status, _, err = d.wait()
    expect(status == 1, "status", status, err)
    expect(err.splitlines()[-1] == "Notice: Exit with status 1 (Error on monitor channel)", "exit line", err)


CASES = [case_configure_sighup_sigterm, case_fallback, case_fallback_refused_too, case_revision_zero]


def run_cases(argv, cases, with_keys=False):
    """Runs each case in a state directory of its own (and, `with_keys`, a
    second folder for the server's keys); exit status 1 when one failed."""
    if len(argv) != 5:
        print(sys.modules["__main__"].__doc__, file=sys.stderr)
        return 2
    agent, protoc, schemas, include = argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        gen = os.path.join(tmp, "gen")
        os.mkdir(gen)
        ipc = compile_schemas(protoc, schemas, include, gen)
        failed = 0
        for case in cases:
            state = os.path.join(tmp, case.__name__)
            os.mkdir(state)
            extra = ()
            if with_keys:
                extra = (os.path.join(tmp, case.__name__ + ".keys"),)
                os.mkdir(extra[0])
            try:
                case(Checks(ipc, agent, state), *extra)
            except (Failure, TimeoutError, EOFError) as e:
                print("FAILED %s: %s" % (case.__name__[5:], e), file=sys.stderr)
                failed += 1
    return 1 if failed else 0


def main(argv):
    return run_cases(argv, CASES)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
