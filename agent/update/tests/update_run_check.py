#!/usr/bin/python3
"""The shipped executable updates a product for its server: under the test
configuration daemon (which allows updates and orders the connection) the
test management server offers files with SNF_UPDATE; the agent asks for the
ones it needs with ARQ_UPDATE, takes the SRS_UPDATE body into
<cache>/update, has the daemon install them with INSTALL_UPDATES_REQUEST and
reports the outcome to the server with ANF_STATE: "S" at the new revision
after a good install, "F" with its needed revision when the download does
not match its digest or the daemon refuses the install, and then nothing the
failed offer wrote stays in <cache>/update. The server's forced
updates (FORCEUPDATE f, F, A and WRONGBASES) reset what their modes select.
An offer that comes before the server proved its key is never acted on.

UPDATE_RUN_TRACE=1 shows the server's trace; UPDATE_RUN_ONLY=SUFFIX runs the
cases whose names end so.

    update_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import hashlib
import os
import re
import shutil
import sys

from zvtest.configd import Configd
from connector_run_check import ScriptRun
from owner_run_check import FIRST_REQUEST, Failure, expect, run_cases, terminate_answered
from zvtest.server import PeerError, Server

PRODUCT = "10-zrvbases"
PLATFORM = "unix"
REVISION, OFFER = 77, 5
LOGGED_IN = ["session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"]
# zv.ErrorCode
EC_IO_ERROR = 22
LOG = (lambda text: None) if not os.environ.get("UPDATE_RUN_TRACE") else None


class ServerRun(ScriptRun):
    """`serve(server)` in place of a script, on its own thread."""

    def _run(self, serve, then=None):
        try:
            serve(self.server)
            self.failure = None
        except (PeerError, Failure, ValueError) as e:
            self.failure = str(e)


def offer_body(files):
    """The SNF_UPDATE body: number and value, then per file its size, digest
    and name."""
    lines = ["%d %d" % (REVISION, OFFER)]
    lines += ["%d %s %s" % (len(data), digest, name) for name, data, digest in files]
    return ("\n".join(lines) + "\n").encode()


def run_script(server, lines):
    failure = server.run_script(lines)
    if failure:
        raise Failure("server script: " + failure)


def send(server, name, *params, body=None):
    server.send_command(name, *params, body=body)
    server.channel.flush()


def order(name, *params):
    """A server order as a step of `offer_and_deliver`."""
    return lambda server: send(server, name, *params)


def wait_state(server, pattern, seconds=30):
    """Receives until an ANF_STATE matches `pattern`; the configuration
    manager's requests on the way are answered, other commands pass."""
    try:
        return server.receive_until(lambda cmd: cmd.name == "ANF_STATE" and re.fullmatch(pattern, cmd.line),
                                    seconds, wanted="ANF_STATE")[-1]
    except PeerError as e:
        raise Failure("no ANF_STATE like %r: %s" % (pattern, e))


def offer_and_deliver(files, content, then_states):
    """The server's part: log in, offer `files`, check the download request,
    send `content` as the one SRS_UPDATE piece, then wait for each state."""
    def serve(server):
        run_script(server, LOGGED_IN)
        send(server, "SNF_UPDATE", PRODUCT, body=offer_body(files))
        cmd = server.expect("ARQ_UPDATE " + PRODUCT)
        mask = "".join("1" for _ in files)
        expect(cmd.body == ("%d %d %s" % (REVISION, OFFER, mask)).encode(), "ARQ_UPDATE body", cmd.body)
        server.next_body = content
        server.send("SRS_UPDATE L")
        server.channel.flush()
        for step in then_states:
            if isinstance(step, str):
                wait_state(server, step)
            else:
                step(server)
    return serve


def setup(c):
    config = c.config()
    config.cache_dir = os.path.join(c.state_dir, "cache")
    config.virus_base_dir = os.path.join(c.state_dir, "vdb")
    config.update_platform = PLATFORM
    os.mkdir(config.virus_base_dir)
    return config


def start(c, d, config, server):
    expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
    d.send_message(c.response(1, config))
    allow = c.In(tag=c.In.UPDATE_NOTIFICATION)
    allow.update_info.use_global_system = False
    d.send_message(allow)
    with open(server.key.cert, "rb") as f:
        certificate = f.read()
    order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
    order.qe_data.server = "127.0.0.1:%d" % server.port
    order.qe_data.certificate = certificate
    order.qe_data.login = "station-7"
    order.qe_data.password = "pw"
    d.send_message(order)


def next_install_request(c, d, limit=60):
    for _ in range(limit):
        message = c.next_message(d)
        if message.tag == c.Out.INSTALL_UPDATES_REQUEST:
            return message
    raise Failure("no INSTALL_UPDATES_REQUEST")


def install_requests_until_idle(c, d, quiet=1.0):
    found = []
    while not d.idle(quiet):
        message = c.next_message(d)
        if message.tag == c.Out.INSTALL_UPDATES_REQUEST:
            found.append(message)
    return found


def stop(d, server):
    status, _, err = terminate_answered(d, server)
    expect(status == 107, "status", status, err[-3000:])
    return err.splitlines()


def files_of(data):
    return [("sub/a.vdb", data, hashlib.md5(data).hexdigest())]


def case_offer_downloaded_installed_reported(c, keys):
    data = b"the new a database\n" * 50
    config = setup(c)
    cache = os.path.join(config.cache_dir, "update")
    # After the good install the default forced update (mode 0) resets
    # nothing and the forced update of every product (mode 2) the revision.
    updated = "ANF_STATE %s %d S[01] %s" % (PLATFORM, REVISION, PRODUCT)
    states = [updated, order("FORCEUPDATE", "f"), updated,
              order("FORCEUPDATE", "A"), "ANF_STATE %s 100 S[01] %s" % (PLATFORM, PRODUCT)]
    with Server(password="pw", workdir=keys, timeout=30, log=LOG) as server:
        run = ServerRun(server, offer_and_deliver(files_of(data), data, states))
        with Configd(c.agent) as d:
            start(c, d, config, server)
            request = next_install_request(c, d).install
            placed = [(item.source, item.destination) for item in request.to_place]
            expect(placed == [(os.path.join(cache, "a.vdb"), os.path.join(config.virus_base_dir, "a.vdb")),
                              (os.path.join(cache, "timestamp"), os.path.join(config.virus_base_dir, "timestamp"))],
                   "install items", placed)
            with open(os.path.join(cache, "a.vdb"), "rb") as f:
                expect(f.read() == data, "the downloaded file holds the body")
            # The daemon installs and answers.
            for source, destination in placed:
                shutil.copyfile(source, destination)
            d.send_message(c.In(tag=c.In.INSTALL_UPDATES_RESPONSE))
            run.join()
            lines = stop(d, server)
    expect("Notice: Product \"%s\" updated successfully" % PRODUCT in lines, "success line", lines[-40:])


def case_failures_report_the_needed_revision(c, keys):
    data = b"the b database\n" * 20
    # The revision the station holds (1 at first) stays the needed one.
    failed = "ANF_STATE %s 1 F[01] 1 %s" % (PLATFORM, PRODUCT)
    reset = "ANF_STATE %s 100 S[01] %s" % (PLATFORM, PRODUCT)
    rows = [
        # name, offered files, daemon's answer (None: no install request), log
        # line, then a forced update that resets the failed product: of the
        # failed products (mode 1), of the virus bases (WRONGBASES, mode 3)
        ("bad digest", [("sub/a.vdb", data, hashlib.md5(data + b"x").hexdigest())], None,
         "Error: Downloaded file doesn't match offered, ignoring", order("FORCEUPDATE", "F")),
        ("install refused", files_of(data), EC_IO_ERROR, "Error: Cannot install update: IO error",
         order("WRONGBASES")),
    ]
    base = c.state_dir
    for name, files, answer, line, force in rows:
        # Each row from a fresh station: no product state of an earlier row.
        c.state_dir = os.path.join(base, name.replace(" ", "-"))
        os.mkdir(c.state_dir)
        config = setup(c)
        with Server(password="pw", workdir=keys, timeout=30, log=LOG) as server:
            run = ServerRun(server, offer_and_deliver(files, data, [failed, force, reset]))
            with Configd(c.agent) as d:
                start(c, d, config, server)
                if answer is None:
                    run.join()
                    expect(not install_requests_until_idle(c, d), name + ": nothing to install")
                else:
                    next_install_request(c, d)
                    refusal = c.In(tag=c.In.INSTALL_UPDATES_RESPONSE)
                    refusal.error.code = answer
                    d.send_message(refusal)
                    run.join()
                lines = stop(d, server)
        expect(line in lines, name + ": log line", line, lines[-40:])
        expect(any(l.startswith("Error: Product \"%s\" update failed: " % PRODUCT) for l in lines),
               name + ": failure line", lines[-40:])
        expect(not os.path.exists(os.path.join(config.virus_base_dir, "a.vdb")), name + ": nothing installed")
        left = os.listdir(os.path.join(config.cache_dir, "update"))
        expect(not left, name + ": nothing of the failed offer left in the update cache", left)


def case_offer_before_the_server_proved_its_key(c, keys):
    """Before the server's signature an offer is a violation: the agent
    leaves and never asks for the files."""
    def serve(server):
        run_script(server, ["send PROTOCOL 3 62 AGENT,COMP,FL:VINTARO", "expect ~PROTOCOL .*",
                            "expect ~SIGNMESSAGE .*"])
        send(server, "SNF_UPDATE", PRODUCT, body=offer_body(files_of(b"x")))
        run_script(server, ["expect ~VIOLATION .*", "expect STOP"])

    config = setup(c)
    with Server(password="pw", workdir=keys, timeout=30, log=LOG) as server:
        run = ServerRun(server, serve)
        with Configd(c.agent) as d:
            start(c, d, config, server)
            run.join()
            expect(not install_requests_until_idle(c, d, 0.5), "nothing to install")
            lines = stop(d, server)
    expect(not [l for l in lines if "ARQ_UPDATE" in l], "no download asked for", lines[-40:])
    expect(not os.listdir(os.path.join(config.cache_dir, "update")), "nothing downloaded")


CASES = [case_offer_downloaded_installed_reported, case_failures_report_the_needed_revision,
         case_offer_before_the_server_proved_its_key]
if os.environ.get("UPDATE_RUN_ONLY"):
    CASES = [k for k in CASES if k.__name__.endswith(os.environ["UPDATE_RUN_ONLY"])]


def main(argv):
    return run_cases(argv, CASES, with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
