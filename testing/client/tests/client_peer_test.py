#!/usr/bin/python3
"""Checks of the test client against a scripted fake agent: the bytes it
sends (compared with protoc --encode), what it accepts and refuses, and its
exit statuses."""

import os
import socket
import struct
import subprocess
import sys
import threading
import unittest

from zvtest import socket_dir

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "client.py")
SCHEMAS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "schemas"))


def encode(message_type, text):
    """protoc's encoding of a text-format message."""
    return subprocess.run(["protoc", "-I", SCHEMAS, "-I", "/usr/include", "--encode=" + message_type,
                           os.path.join(SCHEMAS, "qeagent_client_ipc.proto")],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def frame(body):
    return struct.pack("<I", len(body)) + body


class FakeAgent:
    """Accepts connections; each connection's bytes are kept, and for every
    frame received the next reply of `replies` (bytes sent as they are, or
    None to close) goes back."""

    def __init__(self, path, replies):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        self.replies = list(replies)
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        data = b""
        with conn:
            while True:
                while len(data) < 4 or len(data) < 4 + struct.unpack("<I", data[:4])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                size = struct.unpack("<I", data[:4])[0]
                self.received.append(data[4:4 + size])
                data = data[4 + size:]
                if not self.replies:
                    continue
                reply = self.replies.pop(0)
                if reply is None:
                    return
                conn.sendall(reply)

    def close(self):
        self.server.close()


class ClientPeerTest(unittest.TestCase):
    def setUp(self):
        self.dir = socket_dir.temporary()
        self.path = os.path.join(self.dir.name, "client.sock")

    def tearDown(self):
        self.dir.cleanup()

    def run_client(self, script, replies=(), timeout="2", env=None):
        agent = FakeAgent(self.path, replies)
        try:
            result = subprocess.run([sys.executable, CLIENT, "--timeout", timeout, self.path, "-"],
                                    input=script.encode(), capture_output=True, timeout=60, env=env)
        finally:
            agent.thread.join(5)
            agent.close()
        return result, agent.received

    def test_requests_are_the_schema_encoding_in_little_endian_frames(self):
        answer = encode("qe.ServerMessage", 'tag: GET_SERVERS_RESPONSE serial: 7 servers: "s1"')
        result, received = self.run_client(
            'send GET_SERVERS_REQUEST {"serial": 7}\n'
            'expect GET_SERVERS_RESPONSE {"serial": 7, "servers": ["s1"]}\n'
            'send LOAD_NOTIFICATIONS {"serial": 8, "filter": {"servers": ["a"], "types": ["QE_ALERT_INFECTION"]},'
            ' "limit": 20, "sorting": [{"field": "SORT_TIMESTAMP", "order": "SORT_DESCENDING"}]}\n',
            [frame(answer)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [
            encode("qe.ClientMessage", "tag: GET_SERVERS_REQUEST serial: 7"),
            encode("qe.ClientMessage", 'tag: LOAD_NOTIFICATIONS serial: 8 filter { servers: "a" types: QE_ALERT_INFECTION }'
                   " limit: 20 sorting { field: SORT_TIMESTAMP order: SORT_DESCENDING }"),
        ])
        self.assertIn(b'0 GET_SERVERS_RESPONSE {"tag": "GET_SERVERS_RESPONSE", "serial": "7", "servers": ["s1"]}',
                      result.stdout)

    def test_expectations_that_fail(self):
        servers = frame(encode("qe.ServerMessage", 'tag: GET_SERVERS_RESPONSE serial: 7 servers: "s1"'))
        cases = [
            # another serial, another tag, a list that differs, silence, an end
            ('expect GET_SERVERS_RESPONSE {"serial": 8}', [servers], "expected"),
            ("expect GET_STATIONS_RESPONSE", [servers], "expected"),
            ('expect GET_SERVERS_RESPONSE {"servers": ["s1", "s2"]}', [servers], "expected"),
            ("quiet 0.5", [servers], "expected silence"),
            ("expect GET_SERVERS_RESPONSE", [None], "connection was closed"),
            ("expect-closed", [servers], "expected the connection to close"),
            # lengths the link never sends
            ("expect GET_SERVERS_RESPONSE", [struct.pack("<I", 0)], "bad frame length 0"),
            ("expect GET_SERVERS_RESPONSE", [struct.pack("<I", (64 << 20) + 1)], "bad frame length"),
        ]
        for line, replies, reason in cases:
            with self.subTest(line=line):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                result, _ = self.run_client('send GET_SERVERS_REQUEST {"serial": 7}\n' + line + "\n", replies)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason.encode(), result.stderr)

    def test_closed_and_quiet_hold(self):
        result, _ = self.run_client('send GET_SERVERS_REQUEST {"serial": 7}\nquiet 0.2\n'
                                    'send GET_STATIONS_REQUEST\nexpect-closed\n', [b"", None])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_shutdown_ends_the_requests_and_still_reads(self):
        # The fake agent answers, then sees the end of the requests and closes.
        answer = frame(encode("qe.ServerMessage", 'tag: GET_SERVERS_RESPONSE serial: 7'))
        result, received = self.run_client('send GET_SERVERS_REQUEST {"serial": 7}\nshutdown\n'
                                           'expect GET_SERVERS_RESPONSE {"serial": 7}\nexpect-closed\n', [answer])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [encode("qe.ClientMessage", "tag: GET_SERVERS_REQUEST serial: 7")])

    def test_no_folder_of_its_own_stays_behind(self):
        # The generated modules' folder below TMPDIR goes once they are loaded.
        tmp = os.path.join(self.dir.name, "tmp")
        os.mkdir(tmp)
        result, _ = self.run_client('send GET_SERVERS_REQUEST {"serial": 7}\nclose\n',
                                    env={**os.environ, "TMPDIR": tmp})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(tmp), [])

    def test_bad_arguments_and_script_lines_end_with_status_2(self):
        for script in ("bogus line", "send NO_SUCH_TAG", 'send GET_SERVERS_REQUEST {"serial": "x"}',
                       "send GET_SERVERS_REQUEST [1]", "raw zz", "use 3", "quiet soon"):
            with self.subTest(script=script):
                if os.path.exists(self.path):
                    os.unlink(self.path)
                result, _ = self.run_client(script + "\nclose\n")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"line 1", result.stderr)
        result = subprocess.run([sys.executable, CLIENT], capture_output=True)
        self.assertEqual(result.returncode, 2)
        self.assertNotIn(b"Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
