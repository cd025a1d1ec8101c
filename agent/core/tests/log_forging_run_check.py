#!/usr/bin/python3
"""Text from the server cannot forge a line of the shipped executable's log:
a server that puts line ends, carriage returns and terminal escapes into the
texts it sends (a message's subject, an environment category, an
administrator message) leaves every line of the agent's log one record of
the agent's own form, its text escaped inside. An administrator message whose
time is no decimal number ends the session with the parse error that names
the parameter.

    log_forging_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import re
import sys

from core_run_check import Station
from owner_run_check import expect, run_cases

# "Error: [Connector] forged line", a carriage return, and an escape that
# would clear the terminal's line, in the protocol's quoted form.
FORGED = "%R%NError:%S[Connector]%Sforged%Sline%R\x1b[2K"
SHOWN = "\\x0D\\x0AError: [Connector] forged line\\x0D\\x1B[2K"
# A line of the agent's standard-error sink, or of the runtime log's own
# standard-error target before the agent's adapter replaces it.
AGENT_LINE = re.compile(r"(Debug|Info|Notice|Warning|Error|Unknown): .*|[^ ]+-[0-9]+: .*|"
                        r"[0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9:.]+ [A-Z]+ \[.*")


def case_server_text_stays_inside_its_record(c, keys):
    with Station(c, keys) as s:
        s.script(["body a=1%R%Nb=" + FORGED,
                  "send MESSAGE id-1 subject" + FORGED + " text" + FORGED + " 99 {now}",
                  "send FLATENVRC category" + FORGED,
                  "send ADMINMESSAGE x url text - y lu lt hello" + FORGED + " 1700000000",
                  "send ADMINMESSAGE x url text - y lu lt hello abc"])
        violation = s.until(r"VIOLATION .*")
        expect("acquisition_time" in violation.line and "parse" in violation.line,
               "the parse error names the parameter", violation.line)
        err = s.stop()
    log = err.decode("utf-8", "replace") if isinstance(err, bytes) else err
    lines = log.split("\n")
    expect(lines[-1] == "", "the log ends with a line end", log[-300:])
    strays = [line for line in lines[:-1] if not AGENT_LINE.fullmatch(line)]
    expect(not strays, "every line is one record of the agent's form", strays[:5])
    expect("\x1b" not in log and "\r" not in log, "no raw escape or carriage return in the log")
    forged = [line for line in lines if "forged line" in line]
    expect(forged, "the forged text was logged somewhere")
    expect(all(SHOWN in line or "forged%Sline" in line for line in forged), "shown escaped", forged[:5])


def main(argv):
    return run_cases(argv, [case_server_text_stays_inside_its_record], with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
