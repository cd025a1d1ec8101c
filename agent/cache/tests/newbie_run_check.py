#!/usr/bin/python3
"""The station's newbie identifier as the shipped executable sends it: a random
UUID of version 4 in NEWBIE, and the same one after a restart of the agent,
since it is kept in the agent's cache.

    newbie_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import re
import sys
import threading

from zvtest.configd import Configd
from owner_run_check import FIRST_REQUEST, expect, run_cases
from zvtest.server import Server

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def newbie_of_one_run(c, server, order_connect):
    """Starts the agent (ordering it to the server as a new station, or
    letting it connect by the settings it kept) and returns the identifier its
    NEWBIE carries; the agent is stopped again."""
    with Configd(c.agent) as d:
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
        d.send_message(c.response(1, c.config()))
        if order_connect:
            order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
            order.qe_data.server = "127.0.0.1:%d" % server.port
            with open(server.key.cert, "rb") as f:
                order.qe_data.certificate = f.read()
            order.qe_data.newbie = True
            d.send_message(order)
        failure = server.run_script(["handshake", "expect ~NEWBIE .*"])
        expect(failure is None, "server script", failure)
        params = server.last_received.params.split()
        expect(len(params) >= 3, "NEWBIE parameters", server.last_received.params)
        # The server answers the agent's STOP while the agent stops.
        answering = threading.Thread(target=server.serve, daemon=True)
        answering.start()
        d.terminate()
        status, _, err = d.wait()
        answering.join(10)
        if server.channel is not None:
            server.channel.close()
            server.channel = None
    expect(status == 107, "status", status, err[-2000:])
    return params[2]


def case_newbie_identifier_kept_across_a_restart(c, keys):
    with Server(workdir=keys, timeout=20, log=lambda text: None) as server:
        first = newbie_of_one_run(c, server, order_connect=True)
        expect(UUID4.match(first), "a version 4 UUID of 36 characters", first)
        # Not registered yet: after the restart it asks as a new station again.
        second = newbie_of_one_run(c, server, order_connect=False)
        expect(second == first, "the same identifier after a restart", first, second)


def main(argv):
    return run_cases(argv, [case_newbie_identifier_kept_across_a_restart], with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
