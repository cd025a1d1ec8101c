#!/usr/bin/python3
"""Writes a symbol layout file ("Sym1" ... modules list offset, SHA-256 trailer).

  make_symbol_layout.py OUT --json SPEC
  make_symbol_layout.py OUT --json SPEC --binary PATH --module NAME --address HEX...

SPEC is a JSON object {"modules": [{"name", "symbols": [[start, name]...],
"lines": [[start, file, dir, line]...]}], optional "modules_count",
"list_offset", "marker", and per module "lines_count"/"symbols_count"} that
overrides what is written. With --binary, one more module NAME is built from
`nm` (text symbols) and `addr2line` (a line entry at every given address, plus
one past the last symbol so that the given ones are not the last entry).
"""
import argparse
import hashlib
import json
import struct
import subprocess


def binary_module(path, name, addresses):
    symbols = []
    for row in subprocess.run(["nm", "--defined-only", "-n", path], capture_output=True, text=True,
                              check=True).stdout.splitlines():
        parts = row.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.append([int(parts[0], 16), parts[2]])
    end = symbols[-1][0] + 1
    queried = sorted(set(addresses)) + [end]
    out = subprocess.run(["addr2line", "-e", path] + [hex(a) for a in queried], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    lines = []
    for address, where in zip(queried, out):
        file, _, line = where.rpartition(":")
        line = line.split()[0]
        if file.startswith("??") or not line.isdigit():
            file, line = "??/??", "0"
        directory, _, base = file.rpartition("/")
        lines.append([address, base, directory, int(line)])
    return {"name": name, "symbols": symbols, "lines": lines}


def layout(spec):
    buf = bytearray(struct.pack("<I", spec.get("marker", 0x316D7953)))
    strings = {}

    def string(text):
        if text not in strings:
            data = text.encode()
            strings[text] = len(buf)
            buf.extend(struct.pack("<H", len(data)) + data)
        return strings[text]

    entries = []
    for m in spec["modules"]:
        name = string(m["name"])
        lines = [(s, string(f), string(d), n) for s, f, d, n in sorted(m.get("lines", []), key=lambda e: e[0])]
        symbols = [(s, string(n)) for s, n in sorted(m.get("symbols", []), key=lambda e: e[0])]
        lines_at = len(buf)
        buf.extend(struct.pack("<I", m.get("lines_count", len(lines))))
        for e in lines:
            buf.extend(struct.pack("<4I", *e))
        symbols_at = len(buf)
        buf.extend(struct.pack("<I", m.get("symbols_count", len(symbols))))
        for e in symbols:
            buf.extend(struct.pack("<2I", *e))
        entries.append((name, lines_at, symbols_at))
    list_at = len(buf)
    buf.extend(struct.pack("<I", spec.get("modules_count", len(entries))))
    for e in entries:
        buf.extend(struct.pack("<3I", *e))
    buf.extend(struct.pack("<I", spec.get("list_offset", list_at)))
    buf.extend(hashlib.sha256(buf).digest())
    return bytes(buf)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--json", required=True)
    parser.add_argument("--binary")
    parser.add_argument("--module")
    parser.add_argument("--address", nargs="*", default=[])
    args = parser.parse_args()
    spec = json.loads(args.json)
    if args.binary:
        spec["modules"].append(binary_module(args.binary, args.module, [int(a, 16) for a in args.address]))
    with open(args.out, "wb") as f:
        f.write(layout(spec))


if __name__ == "__main__":
    main()
