#!/usr/bin/python3
"""Writes a ".zar" archive built independently of the runtime: its own number
coding, hashlib's SHA-1 and the brotli command-line tool.

usage: zar_fixture.py OUTPUT
Entries: "docs//a/./b/../c.txt" (stored "hello"), "copy" (back reference to
it), "dir" (no file), "text.txt" (brotli, no compression record).
"""
import hashlib
import subprocess
import sys

MAGIC = b"ZAR5" + bytes.fromhex("5aace3a33b4e4229a32118bd4ab05b0f")


def number(value):
    if value <= 127:
        return bytes([value])
    groups = [(value >> 63) & 1] + [(value >> (56 - 7 * i)) & 0x7F for i in range(9)]
    while groups[0] == 0:
        groups.pop(0)
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def record(rtype, payload):
    return number(len(payload)) + bytes([rtype]) + payload


def main():
    out = bytearray(MAGIC)
    headers = hashlib.sha1()

    def header(flags, size, name):
        payload = number(flags) + number(size) + name
        headers.update(payload)
        out.extend(record(1, payload))

    hello = b"hello"
    header(1, len(hello), b"docs//a/./b/../c.txt")
    content_pos = len(out)
    out.extend(record(5, number(0)))
    out.extend(record(2, hello))
    out.extend(record(3, hashlib.sha1(hello).digest()))

    header(1, len(hello), b"copy")
    out.extend(record(4, number(content_pos)))

    header(0, 0, b"dir")

    text = b"brotli text brotli text brotli text brotli text\n" * 8
    packed = subprocess.run(["brotli", "-c", "-w", "22"], input=text, capture_output=True, check=True).stdout
    header(1, len(text), b"text.txt")
    out.extend(record(2, packed))
    out.extend(record(3, hashlib.sha1(text).digest()))

    out.extend(record(0, headers.digest() + bytes(64)))
    out.extend(MAGIC[::-1])
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
