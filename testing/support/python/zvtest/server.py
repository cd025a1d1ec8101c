"""Test management server: the server's side of the agent's text protocol.

Listens on 127.0.0.1 or --host (port 0: the port is printed, or written to
--port-file); with --discovery it also answers stations' searches for it
(DiscoveryResponder: the multicast group 231.0.0.1 at its port),
takes one agent connection at a time and either runs a script (every line the
agent sends is checked; the first mismatch ends the run with exit status 1) or
works interactively (typed lines are sent, received lines printed).

Wire form, both ways: "<seq> <header>\\r\\n", where seq counts from 0 per
connection and direction, and a command announced with a data descriptor
("T<n>" right after the name) carries n body bytes and one more CR LF ("N" is
an empty body without the second CR LF). Parameters travel %-quoted.

Signature layout (SIGNMESSAGE / SIGNATURE):
  - The agent's SIGNMESSAGE carries 8 words w0..w7 ("%08x" each). The signed
    32 bytes are w0..w7 in order, each word least significant byte first
    (struct "<8I"). The GOST engine reads its 32-byte input as a
    little-endian number, so the signed value e is w0 + w1*2^32 + ... +
    w7*2^224.
  - `openssl pkeyutl -engine gost -sign` writes 64 bytes: s then r, each a
    32-byte big-endian number.
  - SIGNATURE carries 16 words: r first, then s; each number as 8 words, least
    significant word first, each "%08x". (The 24-word form of old servers puts
    8 message words in front.)
  `gost_verify` below checks a signature on the curve itself, independently
  of openssl, which pins both halves and the byte order.

GOST 28147-89 channel (CRYPT below 3.1): key = GOST R 34.11-94 digest of the
station password (--password); AUTHORIZE OK carries two hex words w1 w2,
an 8-byte block (struct "<2I") that is the IV encrypted raw with the key;
each direction is one CFB stream from that IV (CryptoPro-A table, no key
meshing), zlib inside it.

Script lines (file, or a Python list of strings; "#" first makes a comment):
  send LINE         send one command; the sequence number is prepended
  body TEXT         the next send carries TEXT (Python escapes) as its body
  sealed-body TEXT  ... TEXT encrypted for the key block that the agent's
                    NEWBIE or EMPLACE carried (from 3.1; HMAC-MD5 from 3.62)
  split-body        the next send writes only the first half of its body
  rest              ... and this line the rest of it
  raw TEXT          bytes (Python escapes) as they are, unnumbered
  expect LINE       the next command must equal LINE ("name params", without
                    the sequence number and the data descriptor); the
                    periodic reports FILESYSTEMS, FLATENV and GEOLOCATION,
                    the product states ANF_STATE and the installed-software
                    reports INSTALLED and MODULES are passed over unless
                    LINE names them; the station's requests for its own
                    sections, rights and schedule (GETCONFIG, GETRIGHTS,
                    GETMYSCHEDULE) that LINE does not match are answered
                    with empty ones and passed over
  expect ~REGEX     ... must match REGEX as a whole
  expect-mac LINE   as expect, and the first parameter must be the HMAC-MD5
                    (hex) of the command's body keyed with --password
  login [ID]        the next command is LOGIN whose answer is the HMAC-MD5 of
                    the last CHALLENGE keyed with --password (and login ID);
                    another answer or ID is refused as a server refuses it
                    ("AUTHORIZE goaway Authorization failed")
  handshake         PROTOCOL both ways, SIGNMESSAGE -> SIGNATURE, filters
                    from 3.1
  session           handshake, START -> CHALLENGE, LOGIN, AUTHORIZE OK,
                    filters below 3.1, NETADDRESS (commands that arrive
                    before it are matched by the lines after `session`)
  filters           switch on what both sides announced (COMP: zlib; CRYPT:
                    TLS from 3.1, below it GOST 28147-89 from {gost-block})
  zlib | tls | gost switch one filter on (both directions, at this point)
  download SIZE PIECE WINDOW
                    answers the agent's download request (the last command
                    received) with SIZE bytes in SRS_UPDATE pieces of PIECE
                    bytes (flag I, the last one L; from 3.1), at most WINDOW
                    of them unacknowledged: each ACK_RANGE the agent sends
                    frees one (its sequence number, when it carries one,
                    must be that of the oldest piece); ALIVE notices are
                    counted. Piece k holds the byte k % 256 throughout.
  expect-close [S]  the agent closes the connection within S seconds
  close             close the connection
  accept            take the next connection (counters start at 0 again)
Placeholders in send lines: {signature}, {bad-signature} (one bit flipped),
{signature24} (message chosen here), {random} (32 hex digits),
{gost-block} (the two AUTHORIZE words that carry the GOST IV),
{sealed:ID:PASSWORD} (a password as old servers send it, %-quoted),
{echo} (the first parameter of the last command received), {now} or
{now+S} / {now-S} (this host's clock S seconds ahead or behind, as a
timestamp: 10-ns ticks since 0001-01-01, the form of PONG and TIME); in expect
lines: {login} (the expected LOGIN answer). A CHALLENGE that the script sends
is remembered for {login}; the agent's PROTOCOL and SIGNMESSAGE are
remembered for the negotiation and the signature.

Key exchange (from 3.1): the body of the agent's NEWBIE or EMPLACE is a key
block: 67 72 34 10, version 0x01010101 (0x01010102 with MAC, from 3.62), n,
n bytes of the engine's key transport of a 32-byte stream key to the server
key (opened with `openssl pkeyutl -decrypt`), the HMAC-MD5 of the stream key
(keyed with NEWBIE's station id, EMPLACE's password), 10 34 72 67; numbers
big-endian. A sealed body is two IV words (big-endian), the CFB ciphertext
under the digest of the stream key from the raw encryption of those words
(little-endian) as IV, and the HMAC-MD5 of the plaintext when the block had
one.

Running it (the port file is written last, after the certificate):
  server.py --port-file P --cert-out C --password PW --script S
  server.py --port-file P --cert-out C --password PW --login ID --session
  server.py --version 3.0 --caps AGENT,COMP,CRYPT --interactive
Exit status: 0 every check passed, 1 a mismatch (named on standard error as
"MISMATCH: line N (...): ..."), 2 bad arguments or a port in use, 130 Ctrl-C. The trace of both
directions goes to standard error ("<<" received, ">>" sent).

Interactive mode: see INTERACTIVE_HELP below (printed at start and by --help).
"""

INTERACTIVE_HELP = """\
Interactive mode (--interactive): once the agent connects, each line typed is
sent as one command ("PING 42", "PGROUPCHANGED"; the sequence number is added,
placeholders as in scripts: {random}, {now}, {echo}, ...); a line that begins
with ":" is a script line instead (":handshake", ":session", ":body TEXT",
":sealed-body TEXT", ":expect LINE", ":zlib", ":close", ...). Received commands
are printed as "<< seq line". The configuration manager's requests (GETCONFIG,
GETRIGHTS, GETMYSCHEDULE) are answered as they come with empty sections, the
rights "2 1 1 0x5 0" and the empty schedule, and "-- answered NAME" is printed
(--no-answer leaves them to you). A new agent's log-in by hand:
  :handshake                      PROTOCOL both ways, SIGNMESSAGE, filters
  :expect ~NEWBIE .*              a station without credentials registers
  :sealed-body PASSWORD           the password granted, sealed for the agent
  GOTIT OK STATION-ID
  :expect START
  CHALLENGE {random}
  :login STATION-ID               checks LOGIN against --password (refused if wrong)
  AUTHORIZE OK 0 0
A station that has its credentials sends START right after :handshake (no
NEWBIE): go on with CHALLENGE {random}. (--session does all of this by
itself.) End of input closes the connection."""

import argparse
import ctypes
import errno
import hmac
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

from zvtest import socket_dir, wakeup

# --- %-quoting ---------------------------------------------------------------


def quote(data):
    """%-quotes one parameter (bytes or str); returns str."""
    if isinstance(data, str):
        data = data.encode()
    if not data:
        return "%Z"
    out = []
    i = 0
    while i < len(data):
        b = data[i]
        pair = data[i:i + 2]
        if pair == b"\r\n":
            out.append("%L")
            i += 2
            continue
        if pair == b", ":
            out.append("%M")
            i += 2
            continue
        if b == 0x20:
            out.append("%S")
        elif b == 0x25:
            out.append("%P")
        elif b < 0x20 or b >= 0x7F:
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
        i += 1
    return "".join(out)


_SHORT = {"L": b"\r\n", "M": b", ", "S": b" ", "P": b"%", "Z": b""}


def dequote(text):
    """Inverse of `quote`; raises ValueError on a malformed escape."""
    if isinstance(text, str):
        text = text.encode()
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != 0x25:
            out.append(c)
            i += 1
            continue
        code = text[i + 1:i + 2].decode("latin-1")
        if code in _SHORT:
            out += _SHORT[code]
            i += 2
            continue
        digits = text[i + 1:i + 3]
        if len(digits) != 2 or not re.fullmatch(rb"[0-9A-Fa-f]{2}", digits):
            raise ValueError("malformed %%-escape at %d in %r" % (i, text))
        out.append(int(digits, 16))
        i += 3
    return bytes(out)


class ScheduleText:
    """A schedule text as SCHEDULE and EXECUTEJOB carry it (unquoted as a
    whole): a record count, then records "section key id type value number",
    type 0 a %-quoted text, 1 a number, 2 a flag."""

    def __init__(self):
        self.records = []

    def text(self, job, section, key, value):
        self.records.append("%s %s %s 0 %s 0" % (section, key, job, quote(value)))
        return self

    def number(self, job, section, key, value):
        self.records.append("%s %s %s 1 %%Z %d" % (section, key, job, value))
        return self

    def flag(self, job, section, key, value):
        self.records.append("%s %s %s 2 %%Z %d" % (section, key, job, 1 if value else 0))
        return self

    def __str__(self):
        return " ".join([str(len(self.records))] + self.records)


# --- GOST R 34.10-2001 ---------------------------------------------------------

# id-GostR3410-2001-CryptoPro-A-ParamSet
_P = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97
_A = _P - 3
_Q = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893
_G = (1, 0x8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14)


def _ec_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % _P == 0:
        return None
    if p1 == p2:
        slope = (3 * p1[0] * p1[0] + _A) * pow(2 * p1[1], -1, _P) % _P
    else:
        slope = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, _P) % _P
    x = (slope * slope - p1[0] - p2[0]) % _P
    return (x, (slope * (p1[0] - x) - p1[1]) % _P)


def _ec_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = _ec_add(result, point)
        point = _ec_add(point, point)
        k >>= 1
    return result


def gost_verify(public, message, sig):
    """Checks openssl's 64-byte signature form (s, r big-endian) of the
    32-byte `message` (read little-endian) against the public point."""
    s = int.from_bytes(sig[:32], "big")
    r = int.from_bytes(sig[32:], "big")
    if not (0 < r < _Q and 0 < s < _Q):
        return False
    e = int.from_bytes(message, "little") % _Q or 1
    v = pow(e, -1, _Q)
    c = _ec_add(_ec_mul(s * v % _Q, _G), _ec_mul(-r * v % _Q, public))
    return c is not None and c[0] % _Q == r


def challenge_bytes(words):
    """The 32 signed bytes of 8 challenge words."""
    return struct.pack("<8I", *words)


def signature_words(sig):
    """openssl's s||r (big-endian) -> the 16 SIGNATURE words: r, then s, each
    least significant word first."""
    s = int.from_bytes(sig[:32], "big")
    r = int.from_bytes(sig[32:], "big")
    return [(r >> (32 * i)) & 0xFFFFFFFF for i in range(8)] + \
           [(s >> (32 * i)) & 0xFFFFFFFF for i in range(8)]


def signature_bytes(words):
    """Inverse of `signature_words`."""
    r = sum(w << (32 * i) for i, w in enumerate(words[:8]))
    s = sum(w << (32 * i) for i, w in enumerate(words[8:16]))
    return s.to_bytes(32, "big") + r.to_bytes(32, "big")


def hex_words(words):
    return " ".join("%08x" % w for w in words)


# The private-key UUID extension of the product's certificates.
PRIVATE_KEY_UUID_OID = "2.25.234544263813765240992535767191484679778.3.1.2"


def _openssl(args, data=None):
    proc = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), proc.stderr.decode(errors="replace")))
    return proc.stdout


class ServerKey:
    """A GOST 2001 key and a self-signed certificate, made by openssl; with
    `make`, the named files that do not exist yet are made there too."""

    def __init__(self, directory, key=None, cert=None, make=False):
        self.key = key or os.path.join(directory, "server.key")
        self.cert = cert or os.path.join(directory, "server.pem")
        if not key or (make and not os.path.exists(key)):
            old = os.umask(0o077)
            try:
                _openssl(["genpkey", "-engine", "gost", "-algorithm", "gost2001", "-pkeyopt", "paramset:A",
                          "-out", self.key])
            finally:
                os.umask(old)
        if not cert or (make and not os.path.exists(cert)):
            # The product's certificates carry the private-key UUID extension,
            # its value the raw UUID text; the agent reads it with the key.
            key_uuid = "{%s}" % uuid.uuid4()
            _openssl(["req", "-engine", "gost", "-x509", "-new", "-key", self.key, "-md_gost94",
                      "-subj", "/CN=management server", "-days", "30",
                      "-addext", "%s=DER:%s" % (PRIVATE_KEY_UUID_OID, key_uuid.encode().hex().upper()),
                      "-out", self.cert])
        text = _openssl(["pkey", "-engine", "gost", "-in", self.key, "-noout", "-text"]).decode()
        self.public = (int(re.search(r"X:([0-9A-Fa-f]+)", text).group(1), 16),
                       int(re.search(r"Y:([0-9A-Fa-f]+)", text).group(1), 16))

    def sign(self, message):
        """openssl's 64-byte signature (s, r) of 32 bytes."""
        sig = _openssl(["pkeyutl", "-engine", "gost", "-sign", "-inkey", self.key], message)
        if len(sig) != 64:
            raise RuntimeError("openssl gave a %d-byte signature" % len(sig))
        return sig

    def decrypt_key(self, transport):
        """The key that the engine's key transport carries to this key."""
        return _openssl(["pkeyutl", "-engine", "gost", "-decrypt", "-inkey", self.key], transport)

    def openssl_verify(self, message, sig):
        with tempfile.TemporaryDirectory() as d:
            m, s = os.path.join(d, "m"), os.path.join(d, "s")
            with open(m, "wb") as f:
                f.write(message)
            with open(s, "wb") as f:
                f.write(sig)
            proc = subprocess.run(["openssl", "pkeyutl", "-engine", "gost", "-verify", "-certin", "-inkey",
                                   self.cert, "-in", m, "-sigfile", s], capture_output=True)
            return proc.returncode == 0 and b"Verified Successfully" in proc.stdout


_engine = None
_libcrypto = None


def _load_gost_engine():
    """Makes the GOST engine the default of the libcrypto that Python's ssl
    module uses (Python has no engine interface; no configuration file is
    needed this way)."""
    global _engine, _libcrypto
    if _engine:
        return _libcrypto, _engine
    lib = ctypes.CDLL("libcrypto.so.3")
    lib.ENGINE_by_id.restype = ctypes.c_void_p
    lib.ENGINE_by_id.argtypes = [ctypes.c_char_p]
    lib.ENGINE_init.argtypes = [ctypes.c_void_p]
    lib.ENGINE_set_default.argtypes = [ctypes.c_void_p, ctypes.c_uint]
    engine = lib.ENGINE_by_id(b"gost")
    if not engine or lib.ENGINE_init(engine) != 1 or lib.ENGINE_set_default(engine, 0xFFFF) != 1:
        raise RuntimeError("unable to load the GOST engine")
    for name, res, args in (
            ("OBJ_txt2nid", ctypes.c_int, [ctypes.c_char_p]),
            ("ENGINE_get_cipher", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
            ("EVP_CIPHER_CTX_new", ctypes.c_void_p, []),
            ("EVP_CIPHER_CTX_free", None, [ctypes.c_void_p]),
            ("EVP_CipherInit_ex", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                                 ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
            ("EVP_CIPHER_CTX_set_padding", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
            ("EVP_CIPHER_CTX_ctrl", ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]),
            ("EVP_CipherUpdate", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                                ctypes.c_char_p, ctypes.c_int])):
        getattr(lib, name).restype = res
        getattr(lib, name).argtypes = args
    _engine, _libcrypto = engine, lib
    return lib, engine


class Gost89:
    """GOST 28147-89 through the engine: the CryptoPro-A table, no key
    meshing. mode "gost89" is CFB (a continuous stream across calls),
    "gost89-cbc" with a zero IV gives single raw blocks."""

    EVP_CTRL_SET_SBOX = 0x1E
    EVP_CTRL_KEY_MESH = 0x20

    def __init__(self, key, iv, encrypt, mode="gost89"):
        lib, engine = _load_gost_engine()
        self.lib = lib
        cipher = lib.ENGINE_get_cipher(engine, lib.OBJ_txt2nid(mode.encode()))
        self.ctx = lib.EVP_CIPHER_CTX_new()
        enc = 1 if encrypt else 0
        sbox = ctypes.c_char_p(b"id-Gost28147-89-CryptoPro-A-ParamSet")
        if not (cipher and self.ctx and lib.EVP_CipherInit_ex(self.ctx, cipher, engine, None, None, enc) == 1
                and lib.EVP_CIPHER_CTX_ctrl(self.ctx, self.EVP_CTRL_SET_SBOX, 0, sbox) > 0
                and lib.EVP_CIPHER_CTX_ctrl(self.ctx, self.EVP_CTRL_KEY_MESH, 0, None) > 0
                and lib.EVP_CipherInit_ex(self.ctx, None, None, key, iv, enc) == 1
                and lib.EVP_CIPHER_CTX_set_padding(self.ctx, 0) == 1):
            raise RuntimeError("unable to set up the GOST cipher")

    def update(self, data):
        if not data:
            return b""
        out = ctypes.create_string_buffer(len(data) + 8)
        done = ctypes.c_int(0)
        if self.lib.EVP_CipherUpdate(self.ctx, out, ctypes.byref(done), data, len(data)) != 1 or \
                done.value != len(data):
            raise RuntimeError("GOST cipher update failed")
        return out.raw[:done.value]

    def __del__(self):
        if getattr(self, "ctx", None):
            self.lib.EVP_CIPHER_CTX_free(self.ctx)
            self.ctx = None


def gost_block(key, block, encrypt):
    """One raw 8-byte block."""
    return Gost89(key, bytes(8), encrypt, "gost89-cbc").update(block)


def seal_password(identifier, password):
    """A password as old servers send it in GOTIT and EMPLACED: CFB under
    the key of the station identifier, IV zero, same length."""
    return Gost89(gost_key(identifier), bytes(8), True).update(password.encode())


def gost_key(text):
    """The cipher key of a key text: its GOST R 34.11-94 digest."""
    if isinstance(text, str):
        text = text.encode()
    return _openssl(["dgst", "-engine", "gost", "-md_gost94", "-binary"], text)


# Key exchange: the agent sends a key block that carries a fresh 32-byte stream
# key to the server's key; the server answers with messages under that key.
_BLOCK_HEAD, _BLOCK_TAIL = b"gr4\x10", b"\x104rg"
_PLAIN_BLOCK, _MAC_BLOCK = 0x01010101, 0x01010102


def open_key_block(server_key, block, mac_key=None):
    """The stream key of an agent's key block; `mac_key` keys the HMAC-MD5
    that the block must carry (None: the block must carry none)."""
    m = 16 if mac_key is not None else 0
    if len(block) < 16 + m:
        raise PeerError("key block of %d bytes only" % len(block))
    if block[:4] != _BLOCK_HEAD or block[-4:] != _BLOCK_TAIL:
        raise PeerError("key block without its markers")
    version, n = struct.unpack(">II", block[4:12])
    if version != (_MAC_BLOCK if m else _PLAIN_BLOCK):
        raise PeerError("key block version 0x%x, expected 0x%x" % (version, _MAC_BLOCK if m else _PLAIN_BLOCK))
    if 16 + n + m != len(block):
        raise PeerError("key block length %d does not match its key length %d" % (len(block), n))
    try:
        key = server_key.decrypt_key(block[12:12 + n])
    except RuntimeError as e:
        raise PeerError("key block does not open: %s" % e)
    if len(key) != 32:
        raise PeerError("key block carries %d key bytes" % len(key))
    if m and block[12 + n:12 + n + m] != hmac.new(_bytes(mac_key), key, "md5").digest():
        raise PeerError("key block is not authentic")
    return key


def make_key_block(cert, key, mac_key=None):
    """The agent's side of `open_key_block` (for tests)."""
    transport = _openssl(["pkeyutl", "-engine", "gost", "-encrypt", "-certin", "-inkey", cert], key)
    mac = hmac.new(_bytes(mac_key), key, "md5").digest() if mac_key is not None else b""
    return _BLOCK_HEAD + struct.pack(">II", _MAC_BLOCK if mac else _PLAIN_BLOCK, len(transport)) + \
        transport + mac + _BLOCK_TAIL


def _exchange_cipher(stream_key, words, encrypt):
    # The cipher key is the digest of the stream key; the IV words, laid out
    # little-endian, are encrypted once as a raw block to give the IV.
    key = gost_key(stream_key)
    iv = gost_block(key, struct.pack("<2I", *words), True)
    return Gost89(key, iv, encrypt)


def exchange_message(stream_key, plaintext, mac_key=None):
    """IV words (big-endian), the ciphertext, the HMAC-MD5 of the plaintext."""
    words = struct.unpack(">2I", os.urandom(8))
    mac = hmac.new(_bytes(mac_key), plaintext, "md5").digest() if mac_key is not None else b""
    return struct.pack(">2I", *words) + _exchange_cipher(stream_key, words, True).update(plaintext) + mac


def open_exchange_message(stream_key, data, mac_key=None):
    """The agent's side of `exchange_message` (for tests)."""
    m = 16 if mac_key is not None else 0
    if len(data) < 8 + m:
        raise PeerError("exchange message of %d bytes only" % len(data))
    words = struct.unpack(">2I", data[:8])
    plain = _exchange_cipher(stream_key, words, False).update(data[8:len(data) - m])
    if m and data[len(data) - m:] != hmac.new(_bytes(mac_key), plain, "md5").digest():
        raise PeerError("exchange message is not authentic")
    return plain


def _bytes(text):
    return text.encode() if isinstance(text, str) else text


# Seconds from 0001-01-01 to 1970-01-01.
_EPOCH_OFFSET = 62135596800


def timestamp_now(ahead=0.0):
    """This host's clock, `ahead` seconds on, in 10-ns ticks since 0001-01-01."""
    return time.time_ns() // 10 + _EPOCH_OFFSET * 10 ** 8 + int(ahead * 10 ** 8)


def hmac_md5_hex(key, text):
    if isinstance(key, str):
        key = key.encode()
    if isinstance(text, str):
        text = text.encode()
    return hmac.new(key, text, "md5").hexdigest()


# --- framing and filters --------------------------------------------------------


class PeerError(Exception):
    """A mismatch or protocol failure of the agent's side."""


class Closed(PeerError):
    pass


class Command:
    def __init__(self, seq, header, name, params, body):
        self.seq, self.header, self.name, self.params, self.body = seq, header, name, params, body

    @property
    def line(self):
        """Name and parameter text, without sequence number and descriptor."""
        return self.name + (" " + self.params if self.params else "")

    def split(self):
        return [dequote(p).decode("utf-8", "replace") for p in self.params.split()]

    def __repr__(self):
        return "Command(%d, %r%s)" % (self.seq, self.line, ", %d body bytes" % len(self.body)
                                      if self.body is not None else "")


class Channel:
    """One agent connection: numbering and parsing, zlib and TLS filters."""

    def __init__(self, sock, log=None):
        self.sock = sock
        self.log = log or (lambda text: None)
        self.out_seq = 0
        self.in_seq = 0
        self.raw_in = bytearray()      # received, not yet through the filters
        self.plain = bytearray()       # filtered, not yet parsed
        self.pending = bytearray()     # wire bytes not yet written
        self.deflate = None
        self.inflate = None
        self.encrypt = self.decrypt = None
        self.tls = None
        self.eof = False
        self.body_names = set()
        self.withheld = b""

    # Outgoing.
    def _wire(self, data):
        if self.deflate:
            data = self.deflate.compress(data) + self.deflate.flush(zlib.Z_SYNC_FLUSH)
        if self.encrypt:
            data = self.encrypt.update(data)
        if self.tls:
            self.tls[0].write(data)
            data = self.tls[2].read()
        self.pending += data

    def send_line(self, header, body=None, withhold=0):
        """Numbers one command (header without CR LF) and queues it; its
        last `withhold` bytes wait for `release`."""
        if isinstance(header, str):
            header = header.encode()
        if body is not None:
            name, _, rest = header.partition(b" ")
            header = name + b" T%d" % len(body) + (b" " + rest if rest else b"")
        seq = self.out_seq
        self.out_seq += 1
        self.log(">> %d %s" % (seq, header.decode("utf-8", "replace")))
        data = b"%d " % seq + header + b"\r\n"
        if body is not None:
            data += body + b"\r\n"
        if withhold:
            data, self.withheld = data[:-withhold], data[-withhold:]
        self._wire(data)
        return seq

    def release(self):
        """Queues the bytes that `send_line` withheld."""
        data, self.withheld = self.withheld, b""
        self._wire(data)

    def send_raw(self, data):
        self.log(">> (raw) %r" % data)
        self._wire(data)

    def flush(self):
        if self.pending:
            self.sock.sendall(self.pending)
            self.pending.clear()

    # Filters. Bytes that arrived behind the switching point pass through
    # the new filters: before the first switch, wire bytes and plain bytes
    # are one. Compression is the inner filter, encryption the outer one.
    def switch(self, compress=False, tls=None, gost=None):
        """Switches zlib on and/or TLS (`tls`: an ssl.SSLContext) or the
        GOST 28147-89 stream (`gost`: key and IV, one cipher stream per
        direction from the same IV) for both directions, from this point of
        the stream on."""
        rest = bytes(self.plain)
        self.plain.clear()
        if rest and (self.deflate or self.tls or self.encrypt):
            raise PeerError("unparsed bytes already behind a filter when switching")
        if compress:
            self.log("-- zlib on")
            self.deflate = zlib.compressobj(8, zlib.DEFLATED, 15, 7)
            self.inflate = zlib.decompressobj(15)
        if gost:
            self.log("-- GOST encryption on")
            self.encrypt = Gost89(gost[0], gost[1], True)
            self.decrypt = Gost89(gost[0], gost[1], False)
        if tls is None:
            self.raw_in[:0] = rest
            self._filter_in()
            return
        self.log("-- TLS on")
        self.flush()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = tls.wrap_bio(incoming, outgoing, server_side=True)
        incoming.write(rest + bytes(self.raw_in))
        self.raw_in.clear()
        deadline = time.monotonic() + 10
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(outgoing.read())
                incoming.write(self._read_socket(deadline))
            except ssl.SSLError as e:
                raise PeerError("TLS handshake failed: %s" % e)
        self.sock.sendall(outgoing.read())
        self.tls = (obj, incoming, outgoing)
        self.log("-- TLS handshake done: %s %s" % (obj.version(), obj.cipher()[0]))
        self._filter_in()

    def _filter_in(self):
        data = bytes(self.raw_in)
        self.raw_in.clear()
        if self.tls:
            self.tls[1].write(data)
            data = bytearray()
            while True:
                try:
                    data += self.tls[0].read(65536)
                except ssl.SSLWantReadError:
                    break
                except ssl.SSLZeroReturnError:
                    self.eof = True
                    break
                except ssl.SSLError as e:
                    raise PeerError("TLS failure: %s" % e)
            out = self.tls[2].read()
            if out:
                self.pending += out
            data = bytes(data)
        if self.decrypt:
            data = self.decrypt.update(data)
        if self.inflate:
            try:
                data = self.inflate.decompress(data)
            except zlib.error as e:
                raise PeerError("unable to inflate the agent's data: %s" % e)
        self.plain += data

    # Incoming.
    def _read_socket(self, deadline):
        self.flush()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerError("timed out waiting for the agent")
            ready, _, _ = wakeup.select([self.sock], [], [], left)
            if ready:
                data = self._recv_once()
                if not data:
                    raise Closed("the agent closed the connection")
                return data

    def _recv_once(self):
        """One read of a readable socket; b"" (and eof set) at the end."""
        try:
            data = self.sock.recv(65536)
        except ConnectionError:
            data = b""
        if not data:
            self.eof = True
        return data

    def _parse(self):
        """One complete command from the plain buffer, or None."""
        buf = self.plain
        cr = buf.find(b"\r")
        if cr < 0:
            return None
        blank = buf.find(b" ", 0, cr)
        if blank < 0:
            raise PeerError("command without a sequence number: %r" % bytes(buf[:cr]))
        seq_text = bytes(buf[:blank]).decode("latin-1")
        if len(buf) < cr + 2:
            return None
        if buf[cr + 1] != 0x0A:
            raise PeerError("no LF after CR in %r" % bytes(buf[:cr + 2]))
        header = bytes(buf[blank + 1:cr]).decode("utf-8", "replace")
        words = header.strip().split(" ", 1)
        name = words[0]
        params = words[1].lstrip(" ") if len(words) > 1 else ""
        end = cr + 2
        body = None
        if name in self.body_names:
            desc, _, rest = params.partition(" ")
            if re.fullmatch(r"[nN]", desc):
                params, body = rest.lstrip(" "), b""
            elif re.fullmatch(r"[tT][0-9]+", desc):
                length = int(desc[1:])
                if len(buf) < end + length + 2:
                    return None
                body = bytes(buf[end:end + length])
                if buf[end + length:end + length + 2] != b"\r\n":
                    raise PeerError("no CR LF after the body of %s" % name)
                params = rest.lstrip(" ")
                end += length + 2
            else:
                raise PeerError("%s without a data descriptor: %r" % (name, header))
        del buf[:end]
        if seq_text != str(self.in_seq):
            raise PeerError("invalid sequence number %s, must be %d (command %r)" % (seq_text, self.in_seq, header))
        self.in_seq += 1
        cmd = Command(int(seq_text), header, name, params, body)
        self.log("<< %d %s%s" % (cmd.seq, header, "" if body is None else " (+%d body bytes)" % len(body)))
        return cmd

    def poll(self):
        """Reads what is there without waiting; returns complete commands."""
        self.flush()
        out = []
        while not self.eof and select.select([self.sock], [], [], 0)[0]:
            data = self._recv_once()
            if not data:
                break
            self.raw_in += data
            self._filter_in()
        while True:
            cmd = self._parse()
            if cmd is None:
                return out
            out.append(cmd)

    def recv(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            cmd = self._parse()
            if cmd is not None:
                return cmd
            if self.eof:
                raise Closed("the agent closed the connection")
            self.raw_in += self._read_socket(deadline)
            self._filter_in()

    def wait_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.eof:
            try:
                self.raw_in += self._read_socket(deadline)
                self._filter_in()
            except Closed:
                return
        cmd = self._parse()
        if cmd is not None:
            raise PeerError("expected the close, got %r" % cmd)

    def close(self):
        try:
            self.flush()
        except OSError:
            pass
        self.sock.close()


# --- discovery ----------------------------------------------------------------

DISCOVERY_GROUP = "231.0.0.1"
SERVER_NAME = "zrvcs"


class DiscoveryResponder:
    """The server's answer to a station's search, over UDP.

    A request is one datagram holding the name searched for (empty: any
    server); a request for this server's name, compared without regard to
    case, is answered with one datagram holding the name, sent from the
    socket bound to the server's port, so that the searcher connects to
    the answer's source address and port. Other requests get no answer.
    With `group`, the socket listens on the server's port on every address
    and joins that multicast group on the interface of `host` (any
    interface for ""); without it, it listens on `host` alone.

    `requests` lists (sender, request bytes, answered) as they arrive."""

    def __init__(self, port, host="", group=DISCOVERY_GROUP, name=SERVER_NAME, log=None):
        self.name = name
        self.log = log or (lambda text: None)
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("" if group else host, port))
            if group:
                membership = socket.inet_aton(group) + socket.inet_aton(host or "0.0.0.0")
                self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        except OSError:
            self.sock.close()
            raise
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def wanted(self, request):
        if not request or not self.name:
            return True
        try:
            return request.decode("utf-8").casefold() == self.name.casefold()
        except UnicodeDecodeError:
            return False

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            try:
                request, sender = self.sock.recvfrom(65536)
            except OSError:
                continue
            answer = self.wanted(request)
            self.requests.append((sender, request, answer))
            self.log("-- discovery request from %s:%d for <%s>, %s it"
                     % (sender[0], sender[1], quote(request), "answer" if answer else "skip"))
            if answer:
                try:
                    self.sock.sendto(self.name.encode("utf-8"), sender)
                except OSError as e:
                    self.log("-- discovery answer to %s:%d failed: %s" % (sender[0], sender[1], e))

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- the server ---------------------------------------------------------------


def _version(text):
    major, dot, minor = text.partition(".")
    if not (dot and major.isdigit() and minor.isdigit()):
        raise argparse.ArgumentTypeError("version %r is not MAJOR.MINOR (e.g. 3.62)" % text)
    return int(major), int(minor)


class AddressInUse(OSError):
    """A port that another program listens on; says which and the way out."""

    def __str__(self):
        return self.strerror


class Server:
    def __init__(self, version=(3, 62), capabilities="AGENT,COMP,FL:VINTARO", password="", login=None,
                 timeout=10.0, workdir=None, key=None, cert=None, log=None, port=0, host="127.0.0.1",
                 discovery=False, make_key=False):
        self.version = tuple(version)
        self.capabilities = capabilities
        self.password = password
        self.login = login
        self.timeout = timeout
        self.log = log or (lambda text: print(text, file=sys.stderr, flush=True))
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.mkdtemp(prefix="mgmt-server.")
            workdir = self._tmp
        # The folder made here goes also when the start fails or a stop
        # signal (see program) unwinds it.
        try:
            self._open(workdir, key, cert, make_key, port, host, discovery)
        except BaseException:
            if self._tmp:
                shutil.rmtree(self._tmp, ignore_errors=True)
            raise
        self.channel = None
        self.config_requests = []
        # The configuration manager's requests that an expect line does not
        # match are answered (see answer_request) and passed over.
        self.answer_manager = True
        # The sections answer_request gives when its caller names none.
        self.sections = {}
        # The schedule text GETMYSCHEDULE is answered with ("0": empty).
        self.schedule = "0"
        self._reset_session()

    def _open(self, workdir, key, cert, make_key, port, host, discovery):
        self.key = ServerKey(workdir, key, cert, make_key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A fixed port lets a restarted server take the address an agent keeps.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.listener.bind((host, port))
        except OSError as e:
            self.listener.close()
            if e.errno != errno.EADDRINUSE:
                raise
            raise AddressInUse(e.errno, "%s:%d is in use by another program (--port 0 takes a free port, "
                                        "--port-file says which)" % (host, port)) from None
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        # Answers searches for this server (DiscoveryResponder) when asked.
        self.responder = None
        if discovery:
            try:
                self.responder = DiscoveryResponder(self.port, host, log=self.log)
            except OSError:
                self.listener.close()
                raise

    def _reset_session(self):
        self.agent_version = None
        self.agent_caps = []
        self.offered_version = self.version
        self.offered = self.capabilities.split(",")
        self.challenge_words = None
        self.login_challenge = None
        self.gost_iv = None
        self.exchange = None
        self.next_body = None
        self.held = []  # received before NETADDRESS, matched by the script lines after `session`
        self.passed_over = []  # periodic reports no expect line named yet
        self.last_received = None
        self.split_next = False

    def close(self):
        if self.channel:
            self.channel.close()
            self.channel = None
        self.listener.close()
        if self.responder:
            self.responder.close()
            self.responder = None
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Negotiation state.
    @property
    def agreed(self):
        if self.agent_version is None:
            return self.offered_version
        return min(self.offered_version, self.agent_version)

    def body_commands(self):
        """The agent's commands that carry a data descriptor and a body."""
        return {"ARQ_UPDATE", "SIGNCERT", "FLATENV"} | ({"NEWBIE", "EMPLACE"} if self.agreed >= (3, 1) else set())

    def accept(self, timeout=None):
        if self.channel:
            self.channel.close()
        self.listener.settimeout(timeout or self.timeout)
        try:
            sock, _ = self.listener.accept()
        except socket.timeout:
            raise PeerError("no agent connected")
        self.log("-- connection accepted")
        self.channel = Channel(sock, self.log)
        self._reset_session()
        return self.channel

    # Sending.
    def expand(self, line):
        def signature(bad):
            if self.challenge_words is None:
                raise PeerError("no SIGNMESSAGE challenge to sign")
            message = challenge_bytes(self.challenge_words)
            words = signature_words(self.key.sign(message))
            if bad:
                words[0] ^= 1
            return hex_words(words)

        def signature24():
            words = [random.getrandbits(32) for _ in range(8)]
            return hex_words(words + signature_words(self.key.sign(challenge_bytes(words))))

        def gost_block_words():
            # The IV of both streams, sent encrypted as one block: two words,
            # each the little-endian reading of its four bytes.
            self.gost_iv = os.urandom(8)
            block = gost_block(gost_key(self.password), self.gost_iv, True)
            return "%08x %08x" % struct.unpack("<2I", block)

        values = {
            "{gost-block}": gost_block_words,
            "{signature}": lambda: signature(False),
            "{bad-signature}": lambda: signature(True),
            "{signature24}": signature24,
            "{random}": lambda: "%032x" % random.getrandbits(128),
        }
        for name, make in values.items():
            while name in line:
                line = line.replace(name, make(), 1)
        if "{echo}" in line:
            if self.last_received is None or not self.last_received.params:
                raise PeerError("no received parameter to echo")
            line = line.replace("{echo}", self.last_received.params.split(" ")[0])
        line = re.sub(r"\{now(?:([+-][0-9.]+))?\}", lambda m: str(timestamp_now(float(m.group(1) or 0))), line)
        return re.sub(r"\{sealed:([^:}]*):([^}]*)\}", lambda m: quote(seal_password(m.group(1), m.group(2))), line)

    def send(self, line):
        line = self.expand(line)
        name, _, params = line.partition(" ")
        if name == "CHALLENGE":
            self.login_challenge = dequote(params.strip()).decode("utf-8", "replace")
        if name == "PROTOCOL":
            parts = params.split()
            try:
                self.offered_version = (int(parts[0], 0), int(parts[1], 0))
                self.offered = dequote(parts[2]).decode().split(",")
            except (ValueError, IndexError):
                pass  # a malformed PROTOCOL on purpose
        body, self.next_body = self.next_body, None
        withhold = 0
        if self.split_next and body:
            withhold = len(body) - len(body) // 2 + 2
        self.split_next = False
        self.channel.send_line(line, body, withhold)

    def send_command(self, name, *params, body=None):
        """Sends a command with %-quoted parameters."""
        self.next_body = body
        self.send(" ".join([name, *(quote(p) for p in params)]))

    # Receiving.
    # The agent's periodic reports arrive on their own timers, and its
    # product states after each connection, verification and update, its
    # installed software after each log-in: a script sees them only where an
    # expect line names them.
    PERIODIC = ("FILESYSTEMS", "FLATENV", "GEOLOCATION", "ANF_STATE", "INSTALLED", "MODULES")

    MANAGER_REQUESTS = ("GETCONFIG", "GETRIGHTS", "GETMYSCHEDULE")

    def receive(self, timeout=None, wanted=None, answer=False):
        """The next command but the periodic reports and, when `answer` is
        set and `wanted` does not name them, the configuration manager's
        requests, which are answered on the way."""
        # A periodic report passed over before an expect line named it still
        # matches that line: their order against other commands is not fixed.
        for i, cmd in enumerate(self.passed_over):
            if cmd.name == wanted:
                del self.passed_over[i]
                self.last_received = cmd
                return cmd
        while True:
            if self.held:
                cmd = self.held.pop(0)
                self.last_received = cmd
            else:
                self.channel.body_names = self.body_commands()
                cmd = self.channel.recv(timeout or self.timeout)
                self._note(cmd)
            if cmd.name in self.PERIODIC and cmd.name != wanted:
                self.log("-- periodic report %s passed over" % cmd.name)
                self.passed_over.append(cmd)
                continue
            if answer and cmd.name in self.MANAGER_REQUESTS and cmd.name != wanted:
                self.answer_request(cmd)
                continue
            return cmd

    def _note(self, cmd):
        self.last_received = cmd
        if cmd.name == "PROTOCOL":
            parts = cmd.params.split()
            if len(parts) != 3 or not all(re.fullmatch(r"[0-9]+", p) for p in parts[:2]):
                raise PeerError("agent PROTOCOL with bad parameters: %r" % cmd.line)
            self.agent_version = (int(parts[0]), int(parts[1]))
            self.agent_caps = dequote(parts[2]).decode().split(",")
        elif cmd.name == "SIGNMESSAGE":
            words = cmd.params.split(" ")
            if len(words) != 8 or not all(re.fullmatch(r"[0-9a-f]{8}", w) for w in words):
                raise PeerError("SIGNMESSAGE is not 8 lower-case hex words: %r" % cmd.params)
            self.challenge_words = [int(w, 16) for w in words]
        elif cmd.name in ("NEWBIE", "EMPLACE") and cmd.body is not None:
            # NEWBIE keys its block's MAC with the station id, EMPLACE with
            # the password; both carry a MAC from 3.62.
            if not cmd.body:
                raise PeerError("%s without its key block" % cmd.name)
            mac_key = None
            if self.agreed >= (3, 62):
                params = cmd.split()
                if cmd.name == "NEWBIE" and len(params) < 3:
                    raise PeerError("NEWBIE without a station id")
                mac_key = params[2] if cmd.name == "NEWBIE" else self.password
            self.exchange = (open_key_block(self.key, cmd.body, mac_key), mac_key)

    # The station's configuration manager asks at each log-in (and on a
    # group change) for its sections, its rights and its schedule, one at a
    # time (each waits for its answer). Scripts about something else answer
    # them with answer_request; from protocol 3.50 a section is a tree.
    EMPTY_TREE = '{"mstr":["r"],"slav":{"r":{"attr":{}}}}'
    OWN_SECTIONS = (145, 30, 39)

    def answer_request(self, cmd, sections=None):
        """Answers GETCONFIG N with the tree text sections[N] (sections[None]
        for any component but the agent's own 145, 30 and 39; an empty tree
        when neither is given), GETRIGHTS with rights and GETMYSCHEDULE with
        the schedule attribute (empty by default); `sections` defaults to the attribute of that name;
        each GETCONFIG's N goes to config_requests. False
        for any other command."""
        sections = self.sections if sections is None else sections
        if cmd.name == "GETCONFIG":
            component = int(cmd.params.split()[0])
            self.config_requests.append(component)
            tree = sections.get(component, None if component in self.OWN_SECTIONS else sections.get(None))
            self.next_body = _bytes(tree or self.EMPTY_TREE)
            self.send("CONFIG %d %d" % (cmd.seq, component))
        elif cmd.name == "GETRIGHTS":
            self.send("RIGHTS 2 1 1 0x5 0")
        elif cmd.name == "GETMYSCHEDULE":
            self.send("SCHEDULE %s" % self.schedule)
        else:
            return False
        self.channel.flush()
        return True

    def receive_answering(self, timeout=None, sections=None):
        """The next command that is no configuration-manager request; those
        on the way are answered."""
        while True:
            cmd = self.receive(timeout, answer=False)
            if not self.answer_request(cmd, sections):
                return cmd

    def receive_until(self, done, timeout=30, wanted=None):
        """The commands received up to the first that satisfies `done`, the
        configuration manager's requests on the way answered (`wanted` as for
        receive); PeerError when none does within `timeout` seconds."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerError("none within %g s; last received %r" % (timeout, [c.line for c in seen][-5:]))
            seen.append(self.receive(timeout=left, wanted=wanted, answer=True))
            if done(seen[-1]):
                return seen

    def answer_until(self, stop, sections=None, received=None):
        """Answers the configuration manager's requests (see answer_request)
        until the threading.Event `stop` is set, the agent closes or sends
        STOP (answered by closing); other commands go to the list
        `received`. Returns None, or the failure text."""
        try:
            while not stop.is_set():
                try:
                    cmd = self.receive(timeout=0.5, answer=False)
                except Closed:
                    return None
                except PeerError as e:
                    if "timed out" in str(e):
                        continue
                    raise
                if cmd.name == "STOP":
                    self.channel.close()
                    self.channel = None
                    return None
                if not self.answer_request(cmd, sections) and received is not None:
                    received.append(cmd)
            return None
        except PeerError as e:
            return str(e)

    def login_answer(self):
        if self.login_challenge is None:
            raise PeerError("no CHALLENGE was sent")
        return hmac_md5_hex(self.password, self.login_challenge)

    def expect(self, pattern, timeout=None):
        while True:
            cmd = self.receive(timeout, wanted=re.match(r"~?([A-Z0-9_]*)", pattern).group(1))
            if self._matches(pattern, cmd):
                return cmd
            if not (self.answer_manager and self.answer_request(cmd)):
                raise PeerError("expected %r, received %r" % (pattern, cmd.line))

    def _matches(self, pattern, cmd):
        if pattern.startswith("~"):
            regex = pattern[1:]
            if "{login}" in regex:
                regex = regex.replace("{login}", re.escape(self.login_answer()))
            return re.fullmatch(regex, cmd.line, re.S) is not None
        if "{login}" in pattern:
            pattern = pattern.replace("{login}", self.login_answer())
        return cmd.line == pattern

    def expect_login(self, login=None):
        cmd = self.receive()
        if cmd.name != "LOGIN":
            raise PeerError("expected LOGIN, received %r" % cmd.line)
        params = cmd.split()
        if len(params) < 3:
            raise PeerError("LOGIN with %d parameters" % len(params))
        login = login if login is not None else self.login
        if login is not None and params[1] != login:
            self.refuse_login()
            raise PeerError("LOGIN for %r, expected %r" % (params[1], login))
        if params[2] != self.login_answer():
            self.refuse_login()
            raise PeerError("LOGIN answer %s, expected %s" % (params[2], self.login_answer()))
        return cmd

    # A server's answer to a LOGIN whose station or password it does not know.
    REFUSAL = "AUTHORIZE goaway Authorization failed"

    def refuse_login(self):
        self.send(self.REFUSAL)
        self.channel.flush()

    # Filters.
    def start_filters(self):
        """Switches on what both sides announced."""
        compress = "COMP" in self.offered and "COMP" in self.agent_caps
        crypt = self.crypt_negotiated()
        if crypt and self.agreed < (3, 1):
            if self.gost_iv is None:
                raise PeerError("GOST encryption without a {gost-block} sent")
            self.channel.switch(compress, gost=(gost_key(self.password), self.gost_iv))
        else:
            self.channel.switch(compress, self.tls_context() if crypt else None)

    def crypt_negotiated(self):
        return "CRYPT" in self.offered and "CRYPT" in self.agent_caps

    def tls_context(self):
        """Server context with the GOST key and certificate (TLS 1.2, GOST
        suites through the engine)."""
        _load_gost_engine()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.set_ciphers("aGOST:aGOST01:!eNULL:@SECLEVEL=0")
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.key.cert, self.key.key)
        return context

    # Macros.
    def handshake(self):
        self.send("PROTOCOL %d %d %s" % (self.version[0], self.version[1], self.capabilities))
        cmd = self.expect("~PROTOCOL .*")
        announced = self.agent_caps
        allowed = {"COMP", "CRYPT"} & set(self.offered)
        if announced[0] != "AGENT" or not set(announced[1:]) <= allowed:
            raise PeerError("agent announced %r against the offer %r" % (cmd.params, self.capabilities))
        if self.agreed >= (2, 30):
            self.expect("~SIGNMESSAGE .*")
            self.send("SIGNATURE {signature}")
        else:
            self.send("SIGNATURE {signature24}")
        if self.agreed >= (3, 1):
            self.start_filters()

    def session(self, register=False):
        """The standard log-in; with `register`, a NEWBIE before it is
        granted the station id `login` and the password."""
        self.handshake()
        if register and self.expect("~(NEWBIE|START)( .*)?").name == "NEWBIE":
            if not self.login:
                raise PeerError("NEWBIE received: the station id to grant is not set (--login)")
            if self.exchange is None:
                raise PeerError("NEWBIE without a key block: registration needs protocol 3.1 or later")
            self.next_body = exchange_message(self.exchange[0], self.password.encode(), self.exchange[1])
            self.send("GOTIT OK " + self.login)
            self.channel.flush()
            self.expect("START")
        elif not register:
            self.expect("START")
        self.send("CHALLENGE {random}")
        self.expect_login()
        if self.agreed < (3, 1) and self.crypt_negotiated():
            self.send("AUTHORIZE OK {gost-block}")
        else:
            self.send("AUTHORIZE OK 0 0")
        if self.agreed < (3, 1):
            self.start_filters()
        # The agent's client may send its first commands before NETADDRESS
        # (from its connected event); they wait for the script's next lines.
        held = []
        while True:
            cmd = self.receive()
            if re.fullmatch(r"NETADDRESS( .*)?", cmd.line, re.S):
                break
            held.append(cmd)
            if len(held) > 16:
                raise PeerError("no NETADDRESS after AUTHORIZE OK, received %r" % [c.line for c in held])
        self.held[:0] = held
        return cmd

    def download(self, size, piece, window):
        """Sends a file in acknowledged pieces (see `download` above)."""
        if self.agreed < (3, 1):
            raise PeerError("download pieces are sent from protocol 3.1 only")
        if size <= 0 or piece <= 0 or window <= 0:
            raise ValueError("download wants a positive size, piece and window")
        started = time.monotonic()
        waiting = []  # sequence numbers of the pieces not acknowledged yet
        sent = alive = k = 0
        while sent < size or waiting:
            while sent < size and len(waiting) < window:
                length = min(piece, size - sent)
                sent += length
                self.next_body = bytes([k % 256]) * length
                waiting.append(self.channel.out_seq)
                self.send("SRS_UPDATE " + ("L" if sent == size else "I"))
                k += 1
            cmd = self.receive()
            if cmd.name == "ALIVE":
                alive += 1
            elif cmd.name == "ACK_RANGE":
                seq = waiting.pop(0)
                if cmd.params and cmd.params.split(" ")[0] != str(seq):
                    raise PeerError("ACK_RANGE %s, expected the piece %d" % (cmd.params, seq))
            else:
                raise PeerError("expected ACK_RANGE or ALIVE during the download, received %r" % cmd.line)
        self.log("-- download of %d bytes in %d pieces, %d ALIVE notices, %.2f s" %
                 (size, k, alive, time.monotonic() - started))

    def sftp(self, batch, vfs="REAL", timeout=60):
        """OpenSSH's sftp in batch mode (`batch`: its command lines) against
        the agent's `vfs` over this session: sftp's packets go out as "SFTP
        <vfs>" commands, the agent's SFTP replies back to it; REALPATH, which
        the agent does not serve, is answered here. Other commands on the way
        are kept for receive, the manager's requests answered. Returns sftp's
        exit status and output."""
        workdir = tempfile.mkdtemp(prefix="zv-sftp-", dir=socket_dir.base("zv-sftp-"))
        listener = socket.socket(socket.AF_UNIX)
        try:
            path = os.path.join(workdir, "s")
            listener.bind(path)
            listener.listen(1)
            batch_file = os.path.join(workdir, "batch")
            with open(batch_file, "w") as f:
                f.write("".join(line + "\n" for line in batch))
            proc = subprocess.Popen(["sftp", "-q", "-b", batch_file, "-D", "socat STDIO UNIX-CONNECT:" + path],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                self._bridge_sftp(listener, proc, vfs, time.monotonic() + timeout)
                out = proc.communicate(timeout=max(1, timeout))[0]
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.log("-- sftp %r: %d" % (batch, proc.returncode))
            return proc.returncode, out.decode("utf-8", "replace")
        finally:
            listener.close()
            shutil.rmtree(workdir, ignore_errors=True)

    def _bridge_sftp(self, listener, proc, vfs, deadline):
        conn = None
        waiting = b""  # from sftp, not yet a whole packet
        while True:
            if time.monotonic() > deadline:
                raise PeerError("the sftp session did not end in time")
            watched = [listener if conn is None else conn, self.channel.sock]
            ready = select.select(watched, [], [], 0.05)[0]
            if conn is None:
                if listener in ready:
                    conn = listener.accept()[0]
                elif proc.poll() is not None:
                    return
                continue
            if conn in ready:
                data = conn.recv(65536)
                if not data:
                    conn.close()
                    return
                waiting += data
                while len(waiting) >= 5 and len(waiting) >= 4 + struct.unpack(">I", waiting[:4])[0]:
                    size = 4 + struct.unpack(">I", waiting[:4])[0]
                    packet, waiting = waiting[:size], waiting[size:]
                    if packet[4] == 16:
                        conn.sendall(self._realpath_reply(packet))
                    else:
                        self.send_command("SFTP", vfs, body=packet)
            self.channel.body_names = self.body_commands() | {"SFTP"}
            for cmd in self.channel.poll():
                self._note(cmd)
                if cmd.name == "SFTP":
                    conn.sendall(cmd.body or b"")
                elif not self.answer_request(cmd):
                    self.held.append(cmd)

    @staticmethod
    def _realpath_reply(packet):
        """The NAME reply to an SSH_FXP_REALPATH: the path made absolute and clean."""
        request_id, length = struct.unpack(">II", packet[5:13])
        path = packet[13:13 + length].decode("utf-8", "replace")
        path = os.path.normpath("/" + path).replace("//", "/")
        name = path.encode()
        body = struct.pack(">BII", 104, request_id, 1) + struct.pack(">I", len(name)) + name + \
            struct.pack(">I", len(name)) + name + struct.pack(">I", 0)
        return struct.pack(">I", len(body)) + body

    # Script lines.
    def step(self, line):
        op, _, arg = line.strip().partition(" ")
        arg = arg.strip()
        if op == "send":
            self.send(arg)
        elif op == "body":
            self.next_body = _unescape(arg)
        elif op == "sealed-body":
            if self.exchange is None:
                raise PeerError("no key block received to seal a body for")
            self.next_body = exchange_message(self.exchange[0], _unescape(arg), self.exchange[1])
        elif op == "split-body":
            self.split_next = True
        elif op == "rest":
            self.channel.release()
        elif op == "raw":
            self.channel.send_raw(_unescape(arg))
        elif op == "expect":
            self.expect(arg)
        elif op == "expect-mac":
            cmd = self.expect(arg)
            params = cmd.split()
            want = hmac_md5_hex(self.password, cmd.body or b"")
            if not params or params[0].lower() != want:
                raise PeerError("%s carries MAC %r, its body's is %s" % (cmd.name, params[:1], want))
        elif op == "login":
            self.expect_login(arg or None)
        elif op == "handshake":
            self.handshake()
        elif op == "session":
            self.session()
        elif op == "filters":
            self.start_filters()
        elif op == "zlib":
            self.channel.switch(compress=True)
        elif op == "tls":
            self.channel.switch(tls=self.tls_context())
        elif op == "gost":
            if self.gost_iv is None:
                raise PeerError("gost without a {gost-block} sent")
            self.channel.switch(gost=(gost_key(self.password), self.gost_iv))
        elif op == "download":
            size, piece, window = (int(v) for v in arg.split())
            self.download(size, piece, window)
        elif op == "expect-close":
            self.channel.wait_closed(float(arg) if arg else self.timeout)
        elif op == "close":
            self.channel.close()
            self.channel = None
        elif op == "accept":
            self.accept()
        else:
            raise ValueError("unknown script line %r" % line)

    def run_script(self, lines):
        """Runs script lines on the current (or first) connection. Returns
        None when every check passed, else the failure text."""
        try:
            if self.channel is None:
                self.accept()
            for number, line in enumerate(lines, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                try:
                    self.step(line)
                except (PeerError, ValueError) as e:
                    return "line %d (%s): %s" % (number, line, e)
            return None
        except PeerError as e:
            return str(e)
        finally:
            # What was sent before the end (or a failure) reaches the agent.
            if self.channel:
                try:
                    self.channel.flush()
                except OSError:
                    pass

    def serve(self, timeout=3600, answer=False):
        """Logs the agent's commands until it closes; its STOP is answered
        by closing; `answer` as for receive."""
        try:
            while True:
                cmd = self.receive(timeout=timeout, answer=answer)
                if cmd.name == "STOP":
                    self.channel.close()
                    self.channel = None
                    return None
        except Closed:
            return None
        except PeerError as e:
            return str(e)

    def interactive(self, stdin=sys.stdin, stdout=sys.stdout, wait=3600):
        """Sends typed lines, prints received commands, until either side
        ends; with answer_manager set, the configuration manager's requests
        are answered as they come (see answer_request)."""
        print(INTERACTIVE_HELP, file=stdout, flush=True)
        # Each received command is printed once, on `stdout`, also those
        # that a step (":session") receives; the rest of the trace stays.
        trace = self.log

        def log(text):
            if text.startswith("<< "):
                print(text, file=stdout, flush=True)
            else:
                trace(text)

        self.log = log
        if self.channel is not None:
            self.channel.log = log
        if self.channel is None:
            print("-- waiting for the agent's connection at %d" % self.port, file=stdout, flush=True)
            self.accept(timeout=wait)
        def answer(cmd):
            if self.answer_manager and cmd.name in self.MANAGER_REQUESTS:
                self.answer_request(cmd)
                print("-- answered %s" % cmd.name, file=stdout, flush=True)

        typed = b""
        fd = stdin.fileno()
        while True:
            ready, _, _ = wakeup.select([fd, self.channel.sock], [], [])
            if self.channel.sock in ready:
                self.channel.body_names = self.body_commands()
                try:
                    commands = self.channel.poll()
                except PeerError as e:
                    print("-- error: %s" % e, file=stdout, flush=True)
                    return 1
                for cmd in commands:
                    self._note(cmd)
                    answer(cmd)
                if self.channel.eof:
                    print("-- closed", file=stdout, flush=True)
                    return 0
            if fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    self.channel.close()
                    return 0
                typed += data
                while b"\n" in typed:
                    line, typed = typed.split(b"\n", 1)
                    line = line.decode().rstrip("\r")
                    if not line.strip():
                        continue
                    try:
                        if line.startswith(":"):
                            self.step(line[1:])
                            if self.channel is None:
                                return 0
                            # What a step received and kept for later lines
                            # (the commands before NETADDRESS) is answered now.
                            while self.held:
                                answer(self.held.pop(0))
                        else:
                            self.send(line)
                        self.channel.flush()
                    except (PeerError, ValueError) as e:
                        print("-- error: %s" % e, file=stdout, flush=True)


def _unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def _write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Test management server for the agent's text protocol.",
                                 epilog=INTERACTIVE_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", default=(3, 62), type=_version, help="protocol version offered, MAJOR.MINOR")
    ap.add_argument("--caps", default="AGENT,COMP,FL:VINTARO", help="capability list of PROTOCOL")
    ap.add_argument("--password", default="", help="station password that keys the LOGIN answer")
    ap.add_argument("--login", help="station identifier that LOGIN must carry")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for each agent command")
    ap.add_argument("--port", type=int, default=0, help="listen on this port (0: a free one)")
    ap.add_argument("--port-file", help="write the listening port here")
    ap.add_argument("--host", default="127.0.0.1", help="listen on this address")
    ap.add_argument("--discovery", action="store_true",
                    help="answer searches for this server on %s at the listening port" % DISCOVERY_GROUP)
    ap.add_argument("--cert-out", help="copy the server certificate (PEM) here")
    ap.add_argument("--key", help="use this GOST private key (PEM) instead of a new one")
    ap.add_argument("--cert", help="certificate of --key (made from --key when absent)")
    ap.add_argument("--make-key", action="store_true",
                    help="make --key and --cert where they do not exist yet, and keep them: the next run with "
                         "the same options is the same server to an agent that keeps its certificate")
    ap.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                    help="--session and --interactive: how long to wait for the agent's connection and, after "
                         "the log-in, between its commands (default: without end)")
    ap.add_argument("--no-answer", dest="answer", action="store_false",
                    help="leave the configuration manager's requests unanswered (default: answered with empty "
                         "sections, rights and schedule)")
    ap.add_argument("--quiet", action="store_true", help="no protocol trace on standard error")
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--script", help="script file ('-' for standard input)")
    mode.add_argument("--session", action="store_true",
                      help="run the standard log-in session (a NEWBIE is first granted --login and --password), "
                           "then log the agent's commands until it closes")
    mode.add_argument("--interactive", action="store_true", help="typed lines are sent (see below)")
    args = ap.parse_args(argv)
    for name in ("key", "cert", "script"):
        path = getattr(args, name)
        if path and path != "-" and not os.path.isfile(path) and not (args.make_key and name != "script"):
            ap.error("--%s: no such file: %s" % (name, path))
    if args.cert and not args.key:
        ap.error("--cert needs the --key it certifies")
    if args.make_key and not (args.key and args.cert):
        ap.error("--make-key needs --key and --cert: the files to make or keep")
    try:
        return _run(args)
    except (OSError, RuntimeError) as e:
        print("server.py: error: %s" % e, file=sys.stderr, flush=True)
        return 2


def _run(args):
    log = (lambda text: None) if args.quiet else None
    # Without end: a year.
    wait = args.wait if args.wait is not None else 365 * 86400.0
    with Server(args.version, args.caps, args.password, args.login, args.timeout,
                key=args.key, cert=args.cert, log=log, port=args.port, host=args.host,
                discovery=args.discovery, make_key=args.make_key) as server:
        server.answer_manager = args.answer
        if args.cert_out:
            with open(server.key.cert, "rb") as f:
                _write_atomic(args.cert_out, f.read())
        if args.port_file:
            _write_atomic(args.port_file, b"%d\n" % server.port)
        else:
            print("port %d" % server.port, flush=True)
        if args.interactive:
            return server.interactive(wait=wait)
        if args.session:
            failure = None
            try:
                server.accept(timeout=wait)
                server.session(register=True)
            except PeerError as e:
                failure = str(e)
            failure = failure or server.serve(timeout=wait, answer=args.answer)
        else:
            failure = server.run_script(_script_lines(args.script))
        if failure:
            print("MISMATCH: %s" % failure, file=sys.stderr, flush=True)
            return 1
        return 0


def _script_lines(path):
    if path == "-":
        return sys.stdin.read().splitlines()
    with open(path) as f:
        return f.read().splitlines()


class _Stopped(BaseException):
    """SIGTERM or SIGHUP, raised where the program is (args: the signal)."""


def _raise_stopped(signum, frame):
    raise _Stopped(signum)


def program():
    """The body of the program testing/server/server.py. SIGTERM and SIGHUP
    unwind it as Ctrl-C does, so that the folder of its key pair goes, and
    then end it by that signal as before."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_stopped)
    wakeup.install()
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except _Stopped as stop:
        signal.signal(stop.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), stop.args[0])
