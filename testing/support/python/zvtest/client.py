"""Test user-interface client of the agent's local client socket.

Connects to the agent's unix-domain stream socket and runs a script of
requests and expected answers. Frames, both ways: a 4-byte body length in host
byte order (little-endian here), then one serialized message: qe.ClientMessage
from the client, qe.ServerMessage from the agent (schemas/qeagent_client_ipc.proto;
the Python classes are generated from it with protoc at start). A length of 0
or above 64 MiB from the agent is an error.

Until the management server's agent section (GETCONFIG 30) turns the server's
messages on (showSrvMessages 1), the agent answers every request with the error
EC_INVALID_STATE "Invalid state": that is the answer a hand-run agent gives
behind a server that sends empty sections.

Every message received is printed on standard output as one line:
"<connection> <TAG> <JSON>". Exit status: 0 when every expectation held, 1 at
the first one that did not (the reason on standard error), 2 for bad arguments
or a bad script line.

Script lines (a file, or "-" for standard input; "#" first makes a comment).
JSON objects use the fields of the messages by their proto names:
  send TAG [JSON]       send a ClientMessage with that tag and those fields,
                        e.g. send GET_SERVERS_REQUEST {"serial": 7}
  raw HEX               send these bytes as they are (no framing added)
  expect TAG [JSON]     the next message on this connection has that tag and at
                        least these fields with these values (objects compare
                        field by field, lists whole)
  expect-closed         the agent closes this connection before sending more
  quiet SECONDS         no message arrives on this connection for that long
  connect               open one more connection and use it
  use N                 use connection N (counted from 0)
  close                 close the connection in use
  shutdown              shut down the sending side of the connection in use
                        (shutdown(SHUT_WR)): the agent still answers what it
                        read before, then closes

As a library:
    with Client(path) as c:
        c.send("GET_SERVERS_REQUEST", serial=7)
        m = c.receive()
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

from zvtest import ROOT

MAX_FRAME = 64 << 20
DEFAULT_SCHEMAS = os.path.join(ROOT, "schemas")
SCHEMA_FILES = ("qeagent_client_ipc.proto", "annotation.proto", "error.proto", "message.proto")

_ipc = None


class ScriptError(Exception):
    """A bad script line (status 2)."""


class Mismatch(Exception):
    """An expectation that did not hold (status 1)."""


def load_schemas(directory=DEFAULT_SCHEMAS):
    """Generates and imports the Python classes of the client-link schema."""
    global _ipc
    if _ipc is not None:
        return _ipc
    # The generated modules are all loaded here, so their folder goes at once.
    with tempfile.TemporaryDirectory(prefix="zv-client-pb-") as out:
        subprocess.run(["protoc", "-I", directory, "-I", "/usr/include", "--python_out=" + out,
                        *[os.path.join(directory, f) for f in SCHEMA_FILES]], check=True)
        sys.path.insert(0, out)
        import qeagent_client_ipc_pb2
        sys.path.remove(out)
    _ipc = qeagent_client_ipc_pb2
    return _ipc


def to_dict(message):
    from google.protobuf import json_format
    return json_format.MessageToDict(message, preserving_proto_field_name=True)


def contains(actual, expected):
    """Whether dict `actual` has every field of `expected` with its value."""
    for key, value in expected.items():
        if key not in actual:
            return False
        if isinstance(value, dict):
            if not isinstance(actual[key], dict) or not contains(actual[key], value):
                return False
        elif actual[key] != value:
            return False
    return True


class Connection:
    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.closed = False

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_body(self, body):
        self.send_raw(struct.pack("<I", len(body)) + body)

    def _fill(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                self.closed = True
                return False
            self.buffer += chunk
        return True

    def receive_body(self, timeout):
        """One frame's body; None when the agent closed the connection.
        Raises socket.timeout when nothing complete arrives in time."""
        if not self._fill(4, timeout):
            return None
        (size,) = struct.unpack("<I", self.buffer[:4])
        if size == 0 or size > MAX_FRAME:
            raise Mismatch("bad frame length %d" % size)
        if not self._fill(4 + size, timeout):
            return None
        body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
        return body

    def shutdown(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


class Client:
    def __init__(self, path, timeout=10.0, schemas=DEFAULT_SCHEMAS, out=None):
        self.ipc = load_schemas(schemas)
        self.path = path
        self.timeout = timeout
        self.out = out
        self.connections = []
        self.current = None
        self.connect()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for c in self.connections:
            c.close()

    def connect(self):
        self.connections.append(Connection(self.path, self.timeout))
        self.current = len(self.connections) - 1

    def use(self, n):
        if not 0 <= n < len(self.connections):
            raise ScriptError("no connection %d" % n)
        self.current = n

    @property
    def connection(self):
        return self.connections[self.current]

    def request(self, tag, fields=None):
        from google.protobuf import json_format
        m = self.ipc.ClientMessage()
        try:
            json_format.ParseDict(dict(fields or {}, tag=tag), m)
        except json_format.ParseError as e:
            raise ScriptError(str(e))
        return m

    def send(self, tag, **fields):
        self.connection.send_body(self.request(tag, fields).SerializeToString())

    def receive(self, timeout=None):
        """The next ServerMessage on the connection in use; None when closed."""
        body = self.connection.receive_body(self.timeout if timeout is None else timeout)
        if body is None:
            return None
        m = self.ipc.ServerMessage()
        try:
            m.ParseFromString(body)
        except Exception as e:
            raise Mismatch("undecodable answer: %s" % e)
        if self.out:
            tag = self.ipc.ServerMessage.ServerMessageTag.Name(m.tag)
            print(self.current, tag, json.dumps(to_dict(m)), file=self.out, flush=True)
        return m

    def expect(self, tag, fields=None):
        from google.protobuf import json_format
        wanted = self.ipc.ServerMessage()
        try:
            json_format.ParseDict(dict(fields or {}, tag=tag), wanted)
        except json_format.ParseError as e:
            raise ScriptError(str(e))
        try:
            m = self.receive()
        except socket.timeout:
            raise Mismatch("expected %s, nothing arrived" % tag)
        if m is None:
            raise Mismatch("expected %s, the connection was closed" % tag)
        actual, expected = to_dict(m), to_dict(wanted)
        if not contains(actual, expected):
            raise Mismatch("expected %s, got %s" % (json.dumps(expected), json.dumps(actual)))
        return m

    def expect_closed(self):
        try:
            m = self.receive()
        except socket.timeout:
            raise Mismatch("expected the connection to close, it stayed open")
        if m is not None:
            raise Mismatch("expected the connection to close, got %s" % json.dumps(to_dict(m)))

    def quiet(self, seconds):
        try:
            m = self.receive(timeout=seconds)
        except socket.timeout:
            return
        raise Mismatch("expected silence, got %s" % ("the end of the connection" if m is None
                                                      else json.dumps(to_dict(m))))

    def run_line(self, line):
        line = line.strip()
        if not line or line.startswith("#"):
            return
        word, _, rest = line.partition(" ")
        rest = rest.strip()

        def tag_and_fields():
            tag, _, text = rest.partition(" ")
            if not tag:
                raise ScriptError("%s needs a tag" % word)
            try:
                fields = json.loads(text) if text.strip() else {}
            except ValueError as e:
                raise ScriptError("bad JSON in %r: %s" % (line, e))
            if not isinstance(fields, dict):
                raise ScriptError("fields must be a JSON object: %r" % line)
            return tag, fields

        if word == "send":
            tag, fields = tag_and_fields()
            self.connection.send_body(self.request(tag, fields).SerializeToString())
        elif word == "raw":
            try:
                self.connection.send_raw(bytes.fromhex(rest))
            except ValueError:
                raise ScriptError("bad hex: %r" % rest)
        elif word == "expect":
            self.expect(*tag_and_fields())
        elif word == "expect-closed":
            self.expect_closed()
        elif word == "quiet":
            try:
                self.quiet(float(rest))
            except ValueError:
                raise ScriptError("bad seconds: %r" % rest)
        elif word == "connect":
            self.connect()
        elif word == "use":
            try:
                self.use(int(rest))
            except ValueError:
                raise ScriptError("bad connection number: %r" % rest)
        elif word == "close":
            self.connection.close()
        elif word == "shutdown":
            self.connection.shutdown()
        else:
            raise ScriptError("unknown script line: %r" % line)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__[:__doc__.index("\nAs a library:")],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("socket", help="path of the agent's client socket")
    parser.add_argument("script", help="script file, or - for standard input")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for each answer")
    parser.add_argument("--schemas", default=DEFAULT_SCHEMAS, help="directory of the schema files")
    args = parser.parse_args(argv)
    try:
        lines = (sys.stdin if args.script == "-" else open(args.script)).read().splitlines()
    except OSError as e:
        print("client: %s" % e, file=sys.stderr)
        return 2
    try:
        with Client(args.socket, args.timeout, args.schemas, out=sys.stdout) as c:
            for number, line in enumerate(lines, 1):
                try:
                    c.run_line(line)
                except ScriptError as e:
                    print("client: line %d: %s" % (number, e), file=sys.stderr)
                    return 2
                except Mismatch as e:
                    print("client: line %d: %s" % (number, e), file=sys.stderr)
                    return 1
    except OSError as e:
        print("client: %s" % e, file=sys.stderr)
        return 1
    return 0


def program():
    """The body of the program testing/client/client.py."""
    sys.exit(main(sys.argv[1:]))
