#!/usr/bin/python3
"""The shipped executable as a managed station: the test management server's
CONFIG for a managed component (Korvel) reaches the test configuration daemon
as that component's options in QE_CONFIG_NOTIFICATION, after the daemon has
parsed the agent's ini text (PARSE_INI); after a restart with the server away,
the persisted server layer is delivered again. The network section's Server
moves the station to another server at once and, persisted, after a restart.

    conf_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import os
import sys
import threading

from zvtest.configd import Configd
from owner_run_check import FIRST_REQUEST, expect, run_cases
from zvtest.server import Server

KORVEL_TREE = '{"mstr":["r"],"slav":{"r":{"attr":{"WatchdogInterval":["90"]}}}}'


class Answering:
    """The server's side on a thread: the log-in, then the configuration
    manager's requests answered until stopped or the agent leaves, every
    managed component's with KORVEL_TREE unless `sections` says otherwise."""

    def __init__(self, server, sections=None):
        self.server, self.failure = server, None
        self.sections = sections or {None: KORVEL_TREE}
        self.stop_event, self.logged_in = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.failure = self.server.run_script(["session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"])
        if self.failure is None:
            self.logged_in.set()
            self.failure = self.server.answer_until(self.stop_event, self.sections)

    def stop(self):
        self.stop_event.set()
        self.thread.join(10)


def korvel_options(c, notification):
    """Korvel's options in a QE_CONFIG_NOTIFICATION, as {key: [items]}."""
    for option in notification.lexmap.option:
        if option.key == "Korvel":
            return {o.key: list(o.value.item) for o in option.map.option}
    return {}


def deliveries(c, d, answer_parse, limit=60):
    """The agent's QE_CONFIG_NOTIFICATIONs until one carries Korvel's option;
    PARSE_INI requests on the way are answered with an empty parse."""
    seen = []
    for _ in range(limit):
        message = c.next_message(d)
        if message.tag == c.Out.PARSE_INI_REQUEST:
            expect(answer_parse, "no ini parse is asked for offline", message)
            d.send_message(c.In(tag=c.In.PARSE_INI_RESPONSE))
            seen.append("PARSE_INI")
        elif message.tag == c.Out.QE_CONFIG_NOTIFICATION:
            seen.append(str(message.lexmap)[:300])
            if korvel_options(c, message).get("WatchdogInterval") == ["90"]:
                return seen
    raise EOFError("no Korvel configuration reached the daemon: %r" % seen)


def configuration(c):
    config = c.config()
    config.managed_sections.item.append("Korvel")
    return config


def case_server_config_reaches_the_daemon_and_persists(c, keys):
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as server:
        with open(server.key.cert, "rb") as f:
            certificate = f.read()
        answering = Answering(server)
        with Configd(c.agent) as d:
            expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
            d.send_message(c.response(1, configuration(c)))
            d.send_message(connect_order(c, server, certificate))
            seen = deliveries(c, d, answer_parse=True)
            expect("PARSE_INI" in seen, "the delivery waited for the ini parse", seen)
            d.terminate()
            status, _, err = d.wait()
            answering.stop()
        expect(answering.failure is None, "server", answering.failure)
        expect(status == 107, "status", status, err[-3000:])
        asked = server.config_requests
        expect(asked[:3] == [145, 30, 39], "the agent's own sections first", asked)
        expect(any(n not in Server.OWN_SECTIONS for n in asked), "Korvel asked for", asked)

    # The server is gone: a local change (refused, only Talvid may change
    # locally) has the agent deliver its persisted layers, the server's
    # Korvel options among them.
    with Configd(c.agent) as d:
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame after the restart")
        d.send_message(c.response(1, configuration(c)))
        d.send_message(c.In(tag=c.In.PUT_QE_CONFIG_REQUEST))
        deliveries(c, d, answer_parse=False)
        d.terminate()
        status, _, err = d.wait()
    expect(status == 107, "status after the restart", status, err[-3000:])


def connect_order(c, server, certificate):
    order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
    order.qe_data.server = "127.0.0.1:%d" % server.port
    order.qe_data.certificate = certificate
    order.qe_data.login = "station-7"
    order.qe_data.password = "pw"
    return order


def case_network_section_moves_the_station_and_persists(c, keys):
    """The network section's Server moves the station from server A to B at
    once, and after a restart the persisted section takes it to B again."""
    with Server(password="pw", workdir=keys, timeout=20, log=lambda text: None) as a:
        with open(a.key.cert, "rb") as f:
            certificate = f.read()
        key, cert = os.path.join(keys, "server.key"), os.path.join(keys, "server.pem")
        with Server(password="pw", key=key, cert=cert, timeout=20, log=lambda text: None) as b:
            moved = '{"mstr":["r"],"slav":{"r":{"attr":{"Server":["127.0.0.1:%d"]}}}}' % b.port
            on_a, on_b = Answering(a, {145: moved}), Answering(b, {})
            with Configd(c.agent) as d:
                expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
                d.send_message(c.response(1, c.config()))
                d.send_message(connect_order(c, a, certificate))
                expect(on_b.logged_in.wait(30), "the station moved to B", on_a.failure, on_b.failure,
                       a.config_requests)
                d.terminate()
                status, _, err = d.wait()
            on_a.stop()
            on_b.stop()
            expect(on_a.failure is None and on_b.failure is None, "servers", on_a.failure, on_b.failure)
            expect(status == 107, "status", status, err[-3000:])

            again = Answering(b, {})
            with Configd(c.agent) as d:
                expect(d.read_raw_frame() == FIRST_REQUEST, "first frame after the restart")
                d.send_message(c.response(1, c.config()))
                expect(again.logged_in.wait(30), "the restarted station went to B", again.failure)
                d.terminate()
                status, _, err = d.wait()
            again.stop()
            expect(status == 107, "status after the restart", status, err[-3000:])


def main(argv):
    return run_cases(argv, [case_server_config_reaches_the_daemon_and_persists,
                            case_network_section_moves_the_station_and_persists], with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
