#!/usr/bin/python3
"""Checks of the test management server: a small client written here plays
the agent over loopback, and the server's checks must pass and fail as they
should."""

import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from zvtest import server as peer

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(os.path.dirname(HERE), "server.py")


class Client:
    """The agent's side, as plain as possible: numbered lines, counted
    bodies, a zlib switch that applies to the bytes behind it."""

    def __init__(self, port, body_names=()):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.out = 0
        self.expected = 0
        self.wire = b""
        self.plain = b""
        self.inflate = self.deflate = None
        self.encrypt = self.decrypt = None
        self.body_names = set(body_names)

    def send(self, line, body=None, seq=None):
        if body is not None:
            name, _, rest = line.partition(" ")
            line = "%s T%d %s" % (name, len(body), rest)
        data = ("%d %s\r\n" % (self.out if seq is None else seq, line)).encode()
        if body is not None:
            data += body + b"\r\n"
        self.out += 1
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        if self.encrypt:
            data = self.encrypt.update(data)
        self.sock.sendall(data)

    def tls(self, cafile):
        """Client TLS over the connection (nothing may be buffered)."""
        import ssl
        assert not self.wire and not self.plain
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.set_ciphers("aGOST:aGOST01:!eNULL:@SECLEVEL=0")
        context.load_verify_locations(cafile)
        self.sock = context.wrap_socket(self.sock)
        return self.sock

    def zlib(self, compress=True, gost=None):
        """Switches compression and/or the GOST stream (key, IV) on for
        the bytes behind this point."""
        if compress:
            self.deflate = zlib.compressobj(8, zlib.DEFLATED, 15, 7)
            self.inflate = zlib.decompressobj()
        if gost:
            self.encrypt = peer.Gost89(gost[0], gost[1], True)
            self.decrypt = peer.Gost89(gost[0], gost[1], False)
        self.wire, self.plain = self.plain, b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.wire += data

    def recv(self):
        """(line, body) of the next command; checks the numbering."""
        while True:
            data, self.wire = self.wire, b""
            if self.decrypt:
                data = self.decrypt.update(data)
            if self.inflate:
                data = self.inflate.decompress(data)
            self.plain += data
            m = re.match(rb"(\d+) ([^\r]*)\r\n", self.plain)
            if m:
                seq, line = int(m.group(1)), m.group(2).decode()
                end = m.end()
                body = None
                name = line.split(" ")[0]
                d = re.match(r"(\S+) T(\d+) ?(.*)", line)
                if name in self.body_names and d:
                    n = int(d.group(2))
                    if len(self.plain) >= end + n + 2:
                        body = self.plain[end:end + n]
                        line = d.group(1) + (" " + d.group(3) if d.group(3) else "")
                        end += n + 2
                    else:
                        self._more()
                        continue
                assert seq == self.expected, (seq, self.expected)
                self.expected += 1
                self.plain = self.plain[end:]
                return line, body
            self._more()

    def close(self):
        self.sock.close()


class Running:
    """The server's script in a thread of its own."""

    def __init__(self, lines, **options):
        self.log = []
        options.setdefault("password", "secret")
        options.setdefault("timeout", 5)
        self.server = peer.Server(log=self.log.append, **options)
        self.result = "not finished"
        self.thread = threading.Thread(target=self._run, args=(lines,), daemon=True)
        self.thread.start()

    def _run(self, lines):
        self.result = self.server.run_script(lines)

    def finish(self):
        self.thread.join(30)
        self.server.close()
        return self.result


class SignatureLayout(unittest.TestCase):
    """Byte layout of the challenge and the signature, against openssl and
    against a check on the curve itself."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.key = peer.ServerKey(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_words_to_bytes(self):
        self.assertEqual(peer.challenge_bytes([0x04030201] + [0] * 6 + [0xA0B0C0D0]),
                         b"\x01\x02\x03\x04" + bytes(24) + b"\xd0\xc0\xb0\xa0")
        # s then r, big-endian, becomes r words then s words, low word first.
        sig = (1).to_bytes(32, "big") + (0x0123456789).to_bytes(32, "big")
        words = peer.signature_words(sig)
        self.assertEqual(words[:2], [0x23456789, 0x01])
        self.assertEqual(words[8], 1)
        self.assertEqual(peer.signature_bytes(words), sig)

    def test_signature_verifies_and_flipped_bit_fails(self):
        for words in ([0] * 7 + [1], [0x9e3779b9 * (i + 1) & 0xFFFFFFFF for i in range(8)]):
            message = peer.challenge_bytes(words)
            sig = self.key.sign(message)
            self.assertTrue(self.key.openssl_verify(message, sig))
            self.assertTrue(peer.gost_verify(self.key.public, message, sig))
            # The words as they travel in SIGNATURE give the bytes back.
            text = peer.hex_words(peer.signature_words(sig))
            back = peer.signature_bytes([int(w, 16) for w in text.split()])
            self.assertEqual(back, sig)
            bad = bytearray(sig)
            bad[40] ^= 0x10
            self.assertFalse(self.key.openssl_verify(message, bytes(bad)))
            self.assertFalse(peer.gost_verify(self.key.public, message, bytes(bad)))
            # r and s swapped, or the message read big-endian, do not verify.
            self.assertFalse(peer.gost_verify(self.key.public, message, sig[32:] + sig[:32]))
            self.assertFalse(peer.gost_verify(self.key.public, message[::-1], sig))

    def test_gost_cipher(self):
        key = peer.gost_key("secret")
        self.assertEqual(key, subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost94", "-binary"],
                                             input=b"secret", capture_output=True, check=True).stdout)
        iv = bytes(range(8))
        data = bytes(range(256)) * 8
        enc = peer.Gost89(key, iv, True)
        sealed = enc.update(data[:1000]) + enc.update(data[1000:])
        # openssl's CFB with the same table agrees up to its first key meshing
        # at 1024 bytes; the channel meshes no keys.
        ref = subprocess.run(["openssl", "enc", "-engine", "gost", "-gost89", "-K", key.hex(), "-iv", iv.hex()],
                             input=data, capture_output=True, check=True,
                             env=dict(os.environ, CRYPT_PARAMS="id-Gost28147-89-CryptoPro-A-ParamSet")).stdout
        self.assertEqual(sealed[:1024], ref[:1024])
        self.assertNotEqual(sealed[1024:], ref[1024:len(data)])
        dec = peer.Gost89(key, iv, False)
        self.assertEqual(dec.update(sealed[:3]) + dec.update(sealed[3:]), data)
        # A raw block is the first CFB block of zeros; decrypting it gives it back.
        block = peer.gost_block(key, iv, True)
        self.assertEqual(block, peer.Gost89(key, iv, True).update(bytes(8)))
        self.assertEqual(peer.gost_block(key, block, False), iv)

    def test_hmac_matches_openssl(self):
        out = subprocess.run(["openssl", "dgst", "-md5", "-hmac", "pass word"], input=b"c0ffee challenge",
                             capture_output=True, check=True).stdout.decode()
        self.assertEqual(out.split()[-1], peer.hmac_md5_hex("pass word", "c0ffee challenge"))


class Quoting(unittest.TestCase):
    def test_table(self):
        cases = [(b"a b", "a%Sb"), (b"", "%Z"), (b"\r\n", "%L"), (b"x, y", "x%My"), (b"100%", "100%P"),
                 (b"\x01\x7f\xff", "%01%7F%FF"), (b"\r", "%0D"), (b"AGENT,COMP", "AGENT,COMP")]
        for raw, quoted in cases:
            self.assertEqual(peer.quote(raw), quoted)
            self.assertEqual(peer.dequote(quoted), raw)
        with self.assertRaises(ValueError):
            peer.dequote("%G1")


# What a server answers a LOGIN whose station or password it does not know.
REFUSAL = "AUTHORIZE goaway Authorization failed"


def answer_to_login(client):
    """The line that answers the LOGIN just sent ("closed" when none came)."""
    try:
        return client.recv()[0]
    except EOFError:
        return "closed"


def login_client(test, run, client, version=(3, 62), offer_comp=True, challenge_check=True, crypt=False,
                 refused=False):
    """Plays a station with login "station" through the standard session;
    `refused`: the server must refuse its LOGIN."""
    line, _ = client.recv()
    test.assertEqual(line, "PROTOCOL %d %d %s" % (version + (run.server.capabilities,)))
    client.send("PROTOCOL 3 62 AGENT" + (",COMP" if offer_comp else "") + (",CRYPT" if crypt else ""))
    agreed = min(version, (3, 62))
    words = [0x11111111 * (i + 1) & 0xFFFFFFFF for i in range(8)]
    if agreed >= (2, 30):
        client.send("SIGNMESSAGE " + peer.hex_words(words))
    line, _ = client.recv()
    test.assertTrue(line.startswith("SIGNATURE "), line)
    sig = peer.signature_bytes([int(w, 16) for w in line.split()[1:]])
    if challenge_check:
        test.assertTrue(peer.gost_verify(run.server.key.public, peer.challenge_bytes(words), sig))
    if crypt and agreed >= (3, 1):
        tls = client.tls(run.server.key.cert)
        test.assertEqual(tls.version(), "TLSv1.2")
        test.assertIn("GOST", tls.cipher()[0])
    if agreed >= (3, 1) and offer_comp:
        client.zlib()
    client.send("START")
    line, _ = client.recv()
    name, challenge = line.split(" ")
    test.assertEqual(name, "CHALLENGE")
    client.send("LOGIN 123 station %s host" % peer.hmac_md5_hex("secret", challenge))
    if refused:
        test.assertEqual(answer_to_login(client), REFUSAL)
        return
    line, _ = client.recv()
    if agreed < (3, 1) and crypt:
        name, ok, w1, w2 = line.split(" ")
        test.assertEqual((name, ok), ("AUTHORIZE", "OK"))
        key = peer.gost_key("secret")
        iv = peer.gost_block(key, struct.pack("<2I", int(w1, 16), int(w2, 16)), False)
        client.zlib(offer_comp, (key, iv))
    else:
        test.assertEqual(line, "AUTHORIZE OK 0 0")
        if agreed < (3, 1) and offer_comp:
            client.zlib()
    client.send("NETADDRESS eth0 10.0.0.1 255.0.0.0 00:11:22:33:44:55")


class Sessions(unittest.TestCase):
    def test_session_with_compression_from_3_1_and_below(self):
        for version in ((3, 62), (3, 0)):
            with self.subTest(version=version):
                run = Running(["session", "send PING 42", "expect ~PONG 42 [0-9]+", "send STOP", "expect STOP",
                               "close"], version=version, login="station")
                client = Client(run.server.port)
                login_client(self, run, client, version)
                self.assertEqual(client.recv()[0], "PING 42")
                client.send("PONG 42 63900000000000000")
                self.assertEqual(client.recv()[0], "STOP")
                client.send("STOP")
                self.assertIsNone(run.finish(), run.log)
                with self.assertRaises(EOFError):
                    client.recv()
                client.close()

    def test_tls_and_compression_after_signature(self):
        run = Running(["session", "send NOOP", "expect STOP"], login="station",
                      capabilities="AGENT,COMP,CRYPT,FL:VINTARO")
        client = Client(run.server.port)
        login_client(self, run, client, crypt=True)
        self.assertEqual(client.recv()[0], "NOOP")
        client.send("STOP")
        self.assertIsNone(run.finish(), run.log)
        client.close()

    def test_gost_and_compression_after_authorize_below_3_1(self):
        run = Running(["session", "send PING 1", "expect ~PONG 1 .*", "expect STOP"], login="station",
                      version=(3, 0), capabilities="AGENT,COMP,CRYPT,FL:VINTARO")
        client = Client(run.server.port)
        login_client(self, run, client, version=(3, 0), crypt=True)
        self.assertEqual(client.recv()[0], "PING 1")
        client.send("PONG 1 " + "7" * 3000)  # longer than the 1024 bytes of a key-meshing period
        client.send("STOP")
        self.assertIsNone(run.finish(), run.log)
        client.close()

    def test_bad_signature_then_violation(self):
        run = Running(["handshake", "expect VIOLATION invalid%Sserver%Ssignature", "expect STOP", "close"],
                      capabilities="AGENT,FL:VINTARO")
        client = Client(run.server.port)
        client.recv()
        client.send("PROTOCOL 3 62 AGENT")
        words = list(range(8))
        client.send("SIGNMESSAGE " + peer.hex_words(words))
        good = client.recv()[0]
        self.assertTrue(peer.gost_verify(run.server.key.public, peer.challenge_bytes(words),
                                         peer.signature_bytes([int(w, 16) for w in good.split()[1:]])))
        client.send("VIOLATION " + peer.quote("invalid server signature"))
        client.send("STOP")
        self.assertIsNone(run.finish(), run.log)
        client.close()

        run = Running(["send PROTOCOL 3 62 AGENT", "expect ~SIGNMESSAGE .*", "send SIGNATURE {bad-signature}",
                       "frobnicate"])
        client = Client(run.server.port)
        client.recv()
        client.send("SIGNMESSAGE " + peer.hex_words(words))
        bad = client.recv()[0]
        self.assertFalse(peer.gost_verify(run.server.key.public, peer.challenge_bytes(words),
                                          peer.signature_bytes([int(w, 16) for w in bad.split()[1:]])))
        self.assertIn("unknown script line 'frobnicate'", run.finish())
        client.close()

    def test_switching_command_and_filtered_bytes_in_one_write(self):
        run = Running(["handshake", "send NOOP", "expect START"], version=(3, 62))
        client = Client(run.server.port)
        client.recv()
        client.send("PROTOCOL 3 62 AGENT,COMP")
        client.send("SIGNMESSAGE " + peer.hex_words(range(8)))
        # Read until SIGNATURE and the compressed NOOP behind it are both in.
        deadline = time.monotonic() + 10
        while b"\x00\x00\xff\xff" not in client.wire.split(b"\r\n", 1)[-1] and time.monotonic() < deadline:
            client._more()
        self.assertTrue(client.recv()[0].startswith("SIGNATURE "))
        client.zlib()
        self.assertEqual(client.recv()[0], "NOOP")
        client.send("START")
        self.assertIsNone(run.finish(), run.log)
        client.close()

    def test_echo_and_clock_placeholders(self):
        run = Running(["expect ~GETTIME [0-9]+", "send TIME {echo} {now+2}", "send PONG {now}"])
        client = Client(run.server.port)
        client.send("GETTIME 12345")
        line, _ = client.recv()
        name, echoed, server_time = line.split(" ")
        self.assertEqual((name, echoed), ("TIME", "12345"))
        unix = int(server_time) / 10 ** 8 - 62135596800
        self.assertLess(abs(unix - 2 - time.time()), 1)
        pong = int(client.recv()[0].split(" ")[1])
        self.assertLess(abs(pong / 10 ** 8 - 62135596800 - time.time()), 1)
        self.assertIsNone(run.finish(), run.log)
        client.close()

    def test_periodic_reports_passed_over_unless_expected_and_body_macs(self):
        run = Running(["expect ~FLATENV hw [0-9a-f]{32}", "expect-mac ~SIGNCERT [0-9a-f]{32}", "expect STOP"])
        client = Client(run.server.port)
        client.send("FILESYSTEMS / /dev/sda1 100 50")
        client.send("FLATENV hw d41d8cd98f00b204e9800998ecf8427e", body=b"")
        client.send("GEOLOCATION 3 {id} 8.8.8.8")
        request = b"-----BEGIN CERTIFICATE REQUEST-----\n"
        client.send("SIGNCERT " + peer.hmac_md5_hex("secret", request), body=request)
        client.send("FLATENV hw 0123", body=b"x")
        client.send("STOP")
        self.assertIsNone(run.finish(), run.log)
        self.assertEqual(sum("passed over" in line for line in run.log), 3, run.log)
        client.close()

    def test_body_sent_in_two_halves(self):
        run = Running(["body 0123456789", "split-body", "send SRS_UPDATE L", "expect ALIVE 5 0 update", "rest",
                       "expect STOP"])
        client = Client(run.server.port, body_names={"SRS_UPDATE"})
        deadline = time.monotonic() + 10
        while client.wire != b"0 SRS_UPDATE T10 L\r\n01234" and time.monotonic() < deadline:
            client._more()
        client.send("ALIVE 5 0 update")
        self.assertEqual(client.recv(), ("SRS_UPDATE L", b"0123456789"))
        client.send("STOP")
        self.assertIsNone(run.finish(), run.log)
        client.close()

    def test_download_in_acknowledged_pieces(self):
        for name, ack in (("bare", lambda seq: "ACK_RANGE"), ("numbered", lambda seq: "ACK_RANGE %d" % seq)):
            with self.subTest(name):
                run = Running(["expect ~ARQ_UPDATE .*", "download 10000 4096 2", "expect STOP"])
                client = Client(run.server.port, body_names={"SRS_UPDATE"})
                client.send("ARQ_UPDATE f", body=b"10000 1 ")
                pieces = []
                for _ in range(3):
                    line, body = client.recv()
                    pieces.append((line, body))
                    client.send("ALIVE 0 0 update")
                    client.send(ack(client.expected - 1))
                self.assertEqual([line for line, _ in pieces], ["SRS_UPDATE I", "SRS_UPDATE I", "SRS_UPDATE L"])
                self.assertEqual([body for _, body in pieces], [b"\x00" * 4096, b"\x01" * 4096, b"\x02" * 1808])
                client.send("STOP")
                self.assertIsNone(run.finish(), run.log)
                self.assertIn("-- download of 10000 bytes in 3 pieces, 3 ALIVE notices", "\n".join(run.log))
                client.close()
        run = Running(["expect ~ARQ_UPDATE .*", "download 100 10 1"])
        client = Client(run.server.port, body_names={"SRS_UPDATE"})
        client.send("ARQ_UPDATE f", body=b"10000 1 ")
        client.recv()
        client.send("ACK_RANGE 7")
        self.assertIn("ACK_RANGE 7, expected the piece 0", run.finish())
        client.close()

    def test_newbie_body_from_3_1_and_session_macros_below_2_30(self):
        run = Running(["send PROTOCOL 3 1 AGENT", "expect PROTOCOL 3 62 AGENT", "expect ~SIGNMESSAGE .*",
                       "send SIGNATURE {signature}", "expect NEWBIE host 7 {id}", "body \\x00pw", "send GOTIT OK id",
                       "send EMPLACED OK id {sealed:id:pass word} extra",
                       "send EMPLACED N nowhere why", "expect-close 5"])
        client = Client(run.server.port, body_names={"GOTIT", "EMPLACED"})
        self.assertEqual(client.recv()[0], "PROTOCOL 3 1 AGENT")
        client.send("PROTOCOL 3 62 AGENT")
        client.send("SIGNMESSAGE " + peer.hex_words(range(8)))
        client.recv()
        client.send("NEWBIE host 7 {id}", body=peer.make_key_block(run.server.key.cert, bytes(32)))
        self.assertEqual(client.recv(), ("GOTIT OK id", b"\x00pw"))
        name, ok, ident, sealed, extra = client.recv()[0].split(" ")
        self.assertEqual((name, ok, ident, extra), ("EMPLACED", "OK", "id", "extra"))
        opened = peer.Gost89(peer.gost_key("id"), bytes(8), False).update(peer.dequote(sealed))
        self.assertEqual(opened, b"pass word")
        self.assertEqual(client.recv()[0], "EMPLACED N nowhere why")
        client.close()
        self.assertIsNone(run.finish(), run.log)

        run = Running(["handshake", "expect START"], version=(2, 20))
        client = Client(run.server.port)
        client.recv()
        client.send("PROTOCOL 3 62 AGENT")
        line, _ = client.recv()
        words = [int(w, 16) for w in line.split()[1:]]
        self.assertEqual(len(words), 24)
        self.assertTrue(peer.gost_verify(run.server.key.public, peer.challenge_bytes(words[:8]),
                                         peer.signature_bytes(words[8:])))
        client.send("START")
        self.assertIsNone(run.finish(), run.log)
        client.close()


class KeyExchange(unittest.TestCase):
    """NEWBIE's key block opened, GOTIT's body sealed for it."""

    def test_key_block_cases(self):
        stream_key = bytes(range(1, 33))
        cases = [
            ("3.62 with MAC", (3, 62), "{id}", None),
            ("3.1 without MAC", (3, 1), None, None),
            ("MAC missing at 3.62", (3, 62), None, "version 0x1010101, expected 0x1010102"),
            ("MAC of another key", (3, 62), "other", "not authentic"),
        ]
        for name, version, mac_key, fault in cases:
            with self.subTest(name):
                run = Running(["handshake", "expect ~NEWBIE host 7 \\{id\\}", "sealed-body new\\x00password",
                               "send GOTIT OK {id}"], version=version)
                client = Client(run.server.port, body_names={"GOTIT"})
                client.recv()
                client.send("PROTOCOL 3 62 AGENT")
                client.send("SIGNMESSAGE " + peer.hex_words(range(8)))
                client.recv()
                client.send("NEWBIE host 7 {id}", body=peer.make_key_block(run.server.key.cert, stream_key, mac_key))
                if fault:
                    self.assertIn(fault, run.finish() or "")
                    client.close()
                    continue
                line, body = client.recv()
                self.assertEqual(line, "GOTIT OK {id}")
                self.assertEqual(peer.open_exchange_message(stream_key, body, mac_key), b"new\x00password")
                with self.assertRaises(peer.PeerError):
                    peer.open_exchange_message(stream_key, body[:-1] + bytes([body[-1] ^ 1]), "{id}")
                self.assertIsNone(run.finish(), run.log)
                client.close()


class Mismatches(unittest.TestCase):
    """Each client misbehaves once; the server names the fault."""

    def run_case(self, lines, play, options=None):
        run = Running(lines, **(options or {}))
        client = Client(run.server.port)

        # A script that has ended sends nothing more: a play still waiting
        # for an answer gets the end of the stream instead of its timeout.
        def end_waits():
            run.thread.join(30)
            try:
                client.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        threading.Thread(target=end_waits, daemon=True).start()
        try:
            play(client, run)
        except (EOFError, ConnectionError, OSError):
            pass
        result = run.finish()
        client.close()
        return result

    def test_faults(self):
        def wrong_login(c, run):
            login_client(self, run, c, challenge_check=False, refused=True)

        def bad_login(c, run):
            c.recv()
            c.send("LOGIN 1 station 00000000000000000000000000000000")
            self.assertEqual(answer_to_login(c), REFUSAL)

        def other_station(c, run):
            c.recv()
            c.send("LOGIN 1 station %s" % peer.hmac_md5_hex("secret", "abc"))
            self.assertEqual(answer_to_login(c), REFUSAL)

        def wrong_seq(c, run):
            c.send("START", seq=1)

        def other_line(c, run):
            c.send("PING 1")

        def early_close(c, run):
            c.close()

        def crypt_not_offered(c, run):
            c.recv()
            c.send("PROTOCOL 3 62 AGENT,CRYPT")

        def bad_challenge(c, run):
            c.recv()
            c.send("PROTOCOL 3 62 AGENT")
            c.send("SIGNMESSAGE 0 1 2 3 4 5 6 7")

        def stays_open(c, run):
            time.sleep(0.5)

        def wrong_mac(c, run):
            c.send("SIGNCERT " + peer.hmac_md5_hex("other", b"request"), body=b"request")

        cases = [
            ("wrong password", ["session"], wrong_login, {"password": "other"}, "LOGIN answer"),
            ("bad login", ["send CHALLENGE abc", "login"], bad_login, None, "LOGIN answer 0000"),
            ("other station", ["send CHALLENGE abc", "login st-2"], other_station, None, "LOGIN for 'station'"),
            ("numbering", ["expect START"], wrong_seq, None, "invalid sequence number 1, must be 0"),
            ("other command", ["expect START"], other_line, None, "expected 'START', received 'PING 1'"),
            ("closed", ["expect START"], early_close, None, "closed"),
            ("announcement", ["handshake"], crypt_not_offered, None, "announced"),
            ("challenge form", ["handshake"], bad_challenge, None, "8 lower-case hex words"),
            ("no close", ["expect-close 0.2"], stays_open, None, "timed out"),
            ("body MAC", ["expect-mac ~SIGNCERT .*"], wrong_mac, None, "SIGNCERT carries MAC"),
        ]
        for name, lines, play, options, text in cases:
            with self.subTest(name):
                result = self.run_case(lines, play, options)
                self.assertIsNotNone(result)
                self.assertIn(text, result)


class Discovery(unittest.TestCase):
    def test_requests_for_its_name_are_answered_from_the_servers_port(self):
        # (request, answered): any server, the name in any case, another
        # name, bytes that are no UTF-8 text.
        cases = ((b"", True), (b"ZRVCS", True), (b"zrvcs", True), (b"office", False), (b"\xff\xfe", False))
        with peer.DiscoveryResponder(0, "127.0.0.1", group=None) as responder:
            station = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(station.close)
            station.settimeout(0.3)
            for request, answered in cases:
                with self.subTest(request):
                    station.sendto(request, ("127.0.0.1", responder.port))
                    try:
                        answer = station.recvfrom(1500)
                    except socket.timeout:
                        answer = None
                    self.assertEqual(answer, (b"zrvcs", ("127.0.0.1", responder.port)) if answered else None)
            self.assertEqual([(r, a) for _, r, a in responder.requests], list(cases))


class CommandLine(unittest.TestCase):
    def start(self, *args, stdin=None, env=None):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        port_file = os.path.join(d.name, "port")
        cert = os.path.join(d.name, "server.pem")
        proc = subprocess.Popen(["/usr/bin/python3", PEER, "--port-file", port_file, "--cert-out", cert,
                                 "--password", "secret", *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        with open(cert) as f:
            proc.cert_text = f.read()
        self.assertIn("BEGIN CERTIFICATE", proc.cert_text)
        proc.cert = cert
        return proc, port, d.name

    def test_bad_arguments_give_usage_errors(self):
        cases = ((["--version", "x", "--interactive"], "argument --version: version 'x' is not MAJOR.MINOR"),
                 (["--version", "3", "--session"], "argument --version: version '3' is not MAJOR.MINOR"),
                 (["--script", "/nonexistent/s"], "--script: no such file: /nonexistent/s"),
                 (["--key", "/nonexistent/k", "--session"], "--key: no such file: /nonexistent/k"),
                 (["--cert", PEER, "--session"], "--cert needs the --key it certifies"),
                 (["--key", PEER, "--session"], "openssl req"),
                 ([], "one of the arguments --script --session --interactive is required"))
        for args, error in cases:
            with self.subTest(args=args):
                proc = subprocess.run(["/usr/bin/python3", PEER, *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertIn("server.py: error: " + error, proc.stderr)

    def test_script_file_exit_status(self):
        for line, status in (("START", 0), ("STOP", 1)):
            with self.subTest(line=line):
                fd, script = tempfile.mkstemp()
                os.write(fd, b"# one command\nexpect START\nsend CHALLENGE x\n")
                os.close(fd)
                self.addCleanup(os.unlink, script)
                proc, port, _ = self.start("--script", script)
                client = Client(port)
                client.send(line)
                out, err = proc.communicate(timeout=30)
                client.close()
                self.assertEqual(proc.returncode, status, err)
                if status:
                    self.assertIn("MISMATCH: line 2 (expect START): expected 'START', received 'STOP'", err)

    def read_help(self, proc):
        """The typed-line language printed at start, up to the wait line."""
        lines = []
        while not lines or not lines[-1].startswith("-- waiting for the agent's connection at "):
            line = proc.stdout.readline()
            self.assertTrue(line, lines)
            lines.append(line)
        return "".join(lines)

    def test_interactive(self):
        proc, port, _ = self.start("--interactive", "--timeout", "0.2", stdin=subprocess.PIPE)
        shown = self.read_help(proc)
        self.assertTrue(shown.startswith(peer.INTERACTIVE_HELP + "\n"), shown)
        # Connecting later than --timeout: the wait for the agent has no end.
        time.sleep(0.4)
        client = Client(port, body_names={"CONFIG"})
        proc.stdin.write("PING 42\n:zlib\nNOOP\n")
        proc.stdin.flush()
        self.assertEqual(client.recv()[0], "PING 42")
        client.zlib()
        self.assertEqual(client.recv()[0], "NOOP")
        client.send("PONG 42 1")
        self.assertEqual(proc.stdout.readline(), "<< 0 PONG 42 1\n")
        # The configuration manager's requests are answered as they come.
        for request, answer in (("GETCONFIG 145", ("CONFIG 1 145", peer.Server.EMPTY_TREE.encode())),
                                ("GETRIGHTS", ("RIGHTS 2 1 1 0x5 0", None)),
                                ("GETMYSCHEDULE", ("SCHEDULE 0", None))):
            client.send(request)
            self.assertEqual(client.recv(), answer)
            self.assertEqual(proc.stdout.readline(), "<< %d %s\n" % (client.out - 1, request))
            self.assertEqual(proc.stdout.readline(), "-- answered %s\n" % request.split()[0])
        client.close()
        self.assertEqual(proc.stdout.readline(), "-- closed\n")
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(proc.stdout.read(), "")
        proc.stdout.close()
        # The trace on standard error has the sent lines, not the received again.
        trace = proc.stderr.read()
        proc.stderr.close()
        self.assertIn(">> 0 PING 42", trace)
        self.assertNotIn("<< ", trace)

    def test_interactive_session_answers_what_came_before_netaddress(self):
        proc, port, _ = self.start("--interactive", stdin=subprocess.PIPE)
        self.read_help(proc)
        client = Client(port)
        proc.stdin.write(":session\n")
        proc.stdin.flush()
        self.assertEqual(client.recv()[0], "PROTOCOL 3 62 AGENT,COMP,FL:VINTARO")
        client.send("PROTOCOL 3 62 AGENT")
        client.send("SIGNMESSAGE " + peer.hex_words(range(8)))
        client.recv()
        client.send("START")
        line, _ = client.recv()
        client.send("LOGIN 123 st-1 %s host" % peer.hmac_md5_hex("secret", line.split()[1]))
        self.assertEqual(client.recv()[0], "AUTHORIZE OK 0 0")
        # The agent's first request comes before its NETADDRESS.
        client.send("GETRIGHTS")
        client.send("NETADDRESS eth0 10.0.0.1 255.0.0.0 00:11:22:33:44:55")
        self.assertEqual(client.recv()[0], "RIGHTS 2 1 1 0x5 0")
        client.send("GETMYSCHEDULE")
        self.assertEqual(client.recv()[0], "SCHEDULE 0")
        client.close()
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        shown = proc.stdout.read()
        proc.stdout.close()
        proc.stderr.close()
        for line in ("<< 4 GETRIGHTS\n", "-- answered GETRIGHTS\n", "<< 5 NETADDRESS ", "<< 6 GETMYSCHEDULE\n"):
            self.assertEqual(shown.count(line), 1, shown)
        self.assertLess(shown.index("<< 2 START"), shown.index("<< 4 GETRIGHTS"), shown)

    def test_a_busy_port_and_ctrl_c_end_without_traceback(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            busy = taken.getsockname()[1]
            done = subprocess.run(["/usr/bin/python3", PEER, "--session", "--port", str(busy)],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stderr, "server.py: error: 127.0.0.1:%d is in use by another program (--port 0 takes a "
                                      "free port, --port-file says which)\n" % busy)
        import signal
        proc, _, _ = self.start("--session")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 130)
        self.assertNotIn("Traceback", proc.stderr.read())
        proc.stdout.close()
        proc.stderr.close()

    def test_a_stop_signal_removes_the_key_folder(self):
        # The folder of the key pair it made goes; the signal still ends it.
        import signal
        for signum, status in ((signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP),
                               (signal.SIGINT, 130)):
            with self.subTest(signal=signum.name), tempfile.TemporaryDirectory() as tmp:
                proc, _, _ = self.start("--session", env=dict(os.environ, TMPDIR=tmp))
                self.assertEqual([n[:12] for n in os.listdir(tmp)], ["mgmt-server."])
                proc.send_signal(signum)
                self.assertEqual(proc.wait(timeout=30), status)
                self.assertNotIn("Traceback", proc.stderr.read())
                proc.stdout.close()
                proc.stderr.close()
                self.assertEqual(os.listdir(tmp), [])

    def test_interactive_without_answers(self):
        proc, port, _ = self.start("--interactive", "--no-answer", stdin=subprocess.PIPE)
        self.read_help(proc)
        client = Client(port)
        client.send("GETRIGHTS")
        self.assertEqual(proc.stdout.readline(), "<< 0 GETRIGHTS\n")
        proc.stdin.write("PING 7\n")
        proc.stdin.flush()
        self.assertEqual(client.recv()[0], "PING 7")  # no RIGHTS before it
        client.close()
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdout.close()
        proc.stderr.close()

    def test_help_shows_the_typed_lines(self):
        out = subprocess.run(["/usr/bin/python3", PEER, "--help"], capture_output=True, text=True,
                             timeout=30, check=True).stdout
        self.assertIn(peer.INTERACTIVE_HELP, out)

    def test_session_registers_a_newbie_and_waits(self):
        proc, port, _ = self.start("--session", "--login", "st-1", "--timeout", "0.5")
        time.sleep(0.7)  # later than --timeout: the wait for the agent has no end
        client = Client(port, body_names={"GOTIT", "CONFIG"})
        self.assertEqual(client.recv()[0], "PROTOCOL 3 62 AGENT,COMP,FL:VINTARO")
        client.send("PROTOCOL 3 62 AGENT")
        client.send("SIGNMESSAGE " + peer.hex_words(range(8)))
        client.recv()
        stream_key = bytes(range(32))
        client.send("NEWBIE host 7 newbie-id", body=peer.make_key_block(proc.cert, stream_key, "newbie-id"))
        line, body = client.recv()
        self.assertEqual(line, "GOTIT OK st-1")
        self.assertEqual(peer.open_exchange_message(stream_key, body, "newbie-id"), b"secret")
        client.send("START")
        line, _ = client.recv()
        self.assertTrue(line.startswith("CHALLENGE "), line)
        client.send("LOGIN 123 st-1 %s host" % peer.hmac_md5_hex("secret", line.split()[1]))
        self.assertEqual(client.recv()[0], "AUTHORIZE OK 0 0")
        client.send("NETADDRESS eth0 10.0.0.1 255.0.0.0 00:11:22:33:44:55")
        # After the log-in: the manager's requests answered, however late.
        time.sleep(0.7)
        client.send("GETRIGHTS")
        self.assertEqual(client.recv()[0], "RIGHTS 2 1 1 0x5 0")
        client.send("STOP")
        client.close()
        self.assertEqual(proc.wait(timeout=30), 0, proc.stderr.read())
        proc.stdout.close()
        proc.stderr.close()

    def test_made_key_is_kept(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        key, cert = os.path.join(d.name, "k.pem"), os.path.join(d.name, "c.pem")
        seen = []
        for _ in range(2):
            proc, port, _ = self.start("--make-key", "--key", key, "--cert", cert, "--session")
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            with open(key, "rb") as k, open(cert, "rb") as c:
                seen.append((k.read(), c.read(), proc.cert_text))
        self.assertEqual(seen[0], seen[1])
        self.assertEqual(seen[0][1].decode(), seen[0][2])
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
