#!/usr/bin/python3
"""The shipped executable's core services, seen from their peers: a local
user-interface client on the agent's client socket (GET_SERVERS, the
administrator messages and the server's messages sent by the test management
server), the discovery reply answering a requester, and the logon watcher's
USERLOGON for a login in the host's login database.

    core_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE

As root the check runs in private network and mount namespaces (a private
/run holds the fixture login database); otherwise the discovery and logon
cases are skipped with their reason.
"""

import json
import os
import socket
import subprocess
import sys
import time

from zvtest import private_network
from zvtest.client import Client, Mismatch
from zvtest.configd import Configd
from owner_run_check import FIRST_REQUEST, Failure, expect, run_cases, terminate_answered
from zvtest.server import PeerError, Server
from zvtest.socket_dir import Near

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", "..", ".."))

INSIDE = "ZV_CORE_RUN_CHECK_INSIDE"
STATION, PASSWORD = "station-7", "pw"
UTMP = "/run/utmp"
# glibc's USER_PROCESS entry as utmpdump prints it.
LOGIN_ENTRY = ("[7] [04242] [ts/1] [alice   ] [pts/1       ] [remote.example      ] [0.0.0.0        ] "
               "[2026-12-27T10:00:00,000000+00:00]\n")


def isolated():
    return os.environ.get(INSIDE) == "1"


def skip(case, reason):
    print("SKIPPED %s: %s" % (case, reason), file=sys.stderr)


def section(**attributes):
    """An enterprise section as the server sends it: one root with these keys."""
    return json.dumps({"mstr": ["r"], "slav": {"r": {"attr": {k: [v] for k, v in attributes.items()}}}})


# The enterprise sections' component numbers.
NETWORK_SECTION, AGENT_SECTION = 145, 30


class Station:
    """The agent under the test daemon, logged in to the test server, with
    the client socket in its state directory (where its path fits)."""

    def __init__(self, c, keys, discovery=False):
        self.c = c
        self.sockets = Near(c.state_dir)
        self.socket_path = os.path.join(self.sockets.name, "client.sock")
        self.server = Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None)
        self.daemon = Configd(c.agent)
        self.discovery = discovery

    def __enter__(self):
        c, d = self.c, self.daemon
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
        config = c.config()
        config.client_socket_path = self.socket_path
        config.discovery = self.discovery
        d.send_message(c.response(1, config))
        with open(self.server.key.cert, "rb") as f:
            certificate = f.read()
        order = c.In(tag=c.In.CONNECT_TO_QE_REQUEST)
        order.qe_data.server = "127.0.0.1:%d" % self.server.port
        order.qe_data.certificate = certificate
        order.qe_data.login = STATION
        order.qe_data.password = PASSWORD
        d.send_message(order)
        self.script(["session"])
        return self

    def __exit__(self, kind, value, trace):
        self.daemon.__exit__(kind, value, trace)
        self.server.close()
        self.sockets.cleanup()
        if isinstance(value, Mismatch):
            raise Failure("local client: %s" % value) from value
        if kind is not None:
            print("agent's log, last lines:\n" + bytes(self.daemon._err).decode("utf-8", "replace")[-3000:],
                  file=sys.stderr)

    def script(self, lines):
        failure = self.server.run_script(lines)
        expect(failure is None, "server script", failure)

    def until(self, pattern, limit=40):
        """Passes over the agent's commands until one matches `pattern`
        (a regular expression of the whole line); the configuration
        manager's requests on the way are answered."""
        import re
        seen = []
        for _ in range(limit):
            try:
                cmd = self.server.receive()
            except PeerError as e:
                raise Failure("waiting for %s: %s; seen %r" % (pattern, e, seen))
            if re.fullmatch(pattern, cmd.line, re.S):
                return cmd
            self.server.answer_request(cmd)
            seen.append(cmd.line[:200])
        raise Failure("no %s; seen %r" % (pattern, seen))

    def answer_configs(self, sections):
        """Answers the agent's requests for enterprise sections as they
        arrive, the components of `sections` (number -> JSON text) with theirs,
        until each of `sections` was sent."""
        pending = set(sections)
        while pending:
            cmd = self.until(r"GETCONFIG [0-9]+")
            self.server.answer_request(cmd, sections)
            pending.discard(int(cmd.split()[0]))

    def client(self):
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket_path):
            expect(time.monotonic() < deadline, "the client socket appears", self.socket_path)
            time.sleep(0.05)
        return Client(self.socket_path, timeout=10)

    def stop(self):
        status, _, err = terminate_answered(self.daemon, self.server)
        expect(status == 107, "status", status, err[-3000:])
        return err


def case_client_gets_servers_and_admin_messages(c, keys):
    with Station(c, keys) as s:
        with s.client() as client:
            client.send("GET_SERVERS_REQUEST", serial=7)
            answer = client.expect("GET_SERVERS_RESPONSE", {"serial": 7})
            client.send("SUBSCRIBE_TO_ADMIN_MESSAGES")
            first = client.expect("ADMIN_MESSAGES")
            expect(len(first.admin_messages) == 0, "no administrator message yet", first)
            s.script(["send ADMINMESSAGE x url text - y lu lt hello 1700000000"])
            update = client.expect("ADMIN_MESSAGES")
            expect(len(update.admin_messages) == 1, "one administrator message", update)
            m = update.admin_messages[0]
            expect((m.message, m.logotype_url, m.logotype_text, m.link_url, m.link_text, m.acquisition_time) ==
                   ("hello", "url", "text", "lu", "lt", 1700000000), "the message's fields", m)
            # A second client gets the kept message at once.
            client.connect()
            client.send("SUBSCRIBE_TO_ADMIN_MESSAGES")
            kept = client.expect("ADMIN_MESSAGES")
            expect([a.message for a in kept.admin_messages] == ["hello"], "kept for a later client", kept)
            # The agent ends with its clients connected; each sees the end.
            s.stop()
            for n in (0, 1):
                client.use(n)
                client.expect_closed()
    # The store stays closed without the agent section's showSrvMessages.
    expect(answer.HasField("error") and answer.error.code != 0 and not answer.servers, "closed store's answer",
           answer)


def case_server_messages_are_stored_and_listed(c, keys):
    with Station(c, keys) as s:
        with s.client() as client:
            client.send("SUBSCRIBE_TO_SHOW_NOTIFICATIONS")
            s.answer_configs({AGENT_SECTION: section(showSrvMessages="1")})
            # The state at subscription, then the store opened by the section.
            for _ in range(3):
                info = client.expect("SHOW_NOTIFICATIONS_INFO")
                if info.show_notification:
                    break
            expect(info.show_notification, "the store opens", info)
            s.script(["body GEN.StationID=st-1\\r\\nGEN.StationName=box", "send MESSAGE id-1 subj text 7 {now}"])
            added = client.expect("NOTIFICATIONS_ADDED")
            expect([n.uuid for n in added.notifications] == ["id-1"], "the server's message added", added)
            client.send("LOAD_NOTIFICATIONS", serial=3, limit=10, filter={})
            loaded = client.expect("NOTIFICATIONS_LOADED", {"serial": 3})
            expect([(n.uuid, n.subject, n.body, n.station_name) for n in loaded.notifications] ==
                   [("id-1", "subj", "text", "box")], "the stored message listed", loaded)
            client.send("GET_SERVERS_REQUEST", serial=8)
            servers = client.expect("GET_SERVERS_RESPONSE", {"serial": 8})
            expect(list(servers.servers) == ["tcp://127.0.0.1:%d" % s.server.port], "its server listed", servers)
        s.stop()
    expect(os.path.exists(os.path.join(c.state_dir, "srv_messages.db")), "the database in the state directory")


REQUESTER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.99.0.1', 0))
s.sendto(b'any', ('231.0.0.1', 2193))
s.settimeout(float(sys.argv[1]))
try:
    print(s.recvfrom(1500)[0].hex())
except socket.timeout:
    print('')
"""


def ask_discovery(wait):
    out = subprocess.run([sys.executable, "-c", REQUESTER, str(wait)], capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


def case_discovery_reply_answers_a_requester(c, keys):
    if not isolated():
        return skip("discovery_reply_answers_a_requester", "a private network needs root")
    with Station(c, keys, discovery=True) as s:
        expect(ask_discovery(0.5) == "", "no reply before the Discovery setting")
        s.answer_configs({NETWORK_SECTION: section(Discovery="udp/231.0.0.1:2193")})
        reply = ""
        deadline = time.monotonic() + 15
        while not reply and time.monotonic() < deadline:
            reply = ask_discovery(2.0)
        expect(reply.startswith("0001") and len(reply) >= 2 * 38, "the discovery reply", reply)
        newbie = bytes.fromhex(reply[4:4 + 72]).decode()
        expect(len(newbie) == 36 and newbie.count("-") == 4, "the station's newbie identifier", reply)
        s.stop()


def case_user_logon_reaches_the_server(c, keys):
    if not isolated():
        return skip("user_logon_reaches_the_server", "a private login database needs root (mount namespace)")
    text = os.path.join(c.state_dir, "utmp.txt")
    with open(text, "w") as f:
        f.write(LOGIN_ENTRY)
    subprocess.run("utmpdump -r < '%s' > '%s' 2>/dev/null" % (text, UTMP), shell=True, check=True)
    try:
        with Station(c, keys) as s:
            cmd = s.until(r"USERLOGON .*")
            params = cmd.split()
            expect(params[:3] == ["1", "alice", "4242"] and params[4:6] == ["2", "remote.example"],
                   "the login reported", cmd.line)
            s.daemon.terminate()
            gone = s.until(r"USERLOGON 0 .*")
            expect(gone.split()[1:3] == ["alice", "4242"], "the login reported gone at the stop", gone.line)
            status, _, err = s.daemon.wait()
            expect(status == 107, "status", status, err[-3000:])
    finally:
        os.unlink(UTMP)


CASES = [case_client_gets_servers_and_admin_messages, case_server_messages_are_stored_and_listed,
         case_discovery_reply_answers_a_requester, case_user_logon_reaches_the_server]


def main(argv):
    if not isolated() and private_network.unavailable(mount=True) is None:
        # The same check inside private namespaces: its own network with the
        # multicast route, its own /run for the login database.
        env = dict(os.environ, **{INSIDE: "1"})
        command = private_network.command([sys.executable, *argv], mount=True, before="mount -t tmpfs tmpfs /run")
        return subprocess.run(command, env=env).returncode
    return run_cases(argv, CASES, with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
