# Writes random byte strings with Python's UTF-8 verdicts, for the UTF-8 test:
# per case: u32 length, bytes, u32 length, decode(errors='replace') re-encoded,
# u8 1 when strict decoding succeeds. Little-endian.
import random
import struct
import sys

out_path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
pools = [range(0x00, 0x80), range(0x80, 0xC0), range(0xC0, 0xE0), range(0xE0, 0xF0), range(0xF0, 0x100)]
valid = ["é", "€", "𝄞", "\ud7ff", "\U0010ffff", "\u0800", "a"]

with open(out_path, "wb") as out:
    for _ in range(count):
        data = bytearray()
        for _ in range(rng.randint(0, 12)):
            if rng.random() < 0.3:
                data += rng.choice(valid).encode("utf-8", "surrogatepass")
            else:
                data.append(rng.choice(rng.choice(pools)))
        data = bytes(data)
        replaced = data.decode("utf-8", "replace").encode("utf-8")
        try:
            data.decode("utf-8")
            ok = 1
        except UnicodeDecodeError:
            ok = 0
        out.write(struct.pack("<I", len(data)) + data + struct.pack("<I", len(replaced)) + replaced + bytes([ok]))
