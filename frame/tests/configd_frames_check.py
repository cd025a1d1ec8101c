#!/usr/bin/python3
"""Frames on the configuration-daemon link, read by protoc itself: the agent's
first frame, and frames that the test configuration daemon writes over a real
socket pair to a recording child.

    configd_frames_check.py PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE AGENT
"""

import os
import struct
import subprocess
import sys
import tempfile

from zvtest.configd import Configd

# Copies everything that arrives on the inherited link to the file argv[1].
RECORDER = """
import os, sys
fd = int(os.environ["COM_ZARVO_MONITOR"])
with open(sys.argv[1], "wb") as out:
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        out.write(chunk)
"""

# Daemon frames, written from the message tables byte by byte, and the text
# protoc must read from each.
DAEMON_FRAMES = [
    ("08 01 10 07 1a 00", "tag: GET_CONFIG_RESPONSE\nconfig_revision: 7\nconfig {\n}\n"),
    ("08 02 2a 03 2f 6c 73", 'tag: GET_LUMBRA_RESPONSE\nsocket_path: "/ls"\n'),
    ("08 02 c2 02 02 08 17", "tag: GET_LUMBRA_RESPONSE\nerror {\n  code: EC_NO_SUCH_ENTRY\n}\n"),
    ("08 0a 52 00", "tag: CONNECT_TO_QE_REQUEST\nqe_data {\n}\n"),
    ("08 0b", "tag: DISCONNECT_FROM_QE_REQUEST\n"),
    ("08 11 8a 01 02 08 01", "tag: UPDATE_NOTIFICATION\nupdate_info {\n  use_global_system: true\n}\n"),
    ("08 17 ba 01 10 12 08 1a 06 08 01 10 02 18 03 c0 3e 02 c8 3e 09",
     "tag: STAT_NOTIFICATION\nstat {\n  [zv.kv_stat] {\n    nclients {\n      base: 1\n      in: 2\n"
     "      out: 3\n    }\n  }\n  app: APP_KORVEL\n  pid: 9\n}\n"),
    ("08 19 ca 01 02 10 05", "tag: THREATS_NOTIFICATION\nthreat {\n  detection_time: 5\n}\n"),
    ("08 28 62 0a 0a 08 0a 01 6b 12 03 0a 01 76",
     'tag: PARSE_INI_RESPONSE\nlexmap {\n  option {\n    key: "k"\n    value {\n      item: "v"\n    }\n  }\n}\n'),
    ("08 32", "tag: CCONTROL_STOP_RESPONSE\n"),
]

FIRST_FRAME = bytes.fromhex("02 00 00 00 08 01")


class Failure(Exception):
    pass


def expect(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n  " + repr(d) for d in details))


def split_frames(data):
    frames = []
    while data:
        expect(len(data) >= 4, "length prefix cut", data.hex(" "))
        (size,) = struct.unpack("=I", data[:4])
        expect(len(data) >= 4 + size, "frame cut", size, data.hex(" "))
        frames.append(data[4:4 + size])
        data = data[4 + size:]
    return frames


def decode(args, message_type, body):
    protoc, schemas, include = args
    p = subprocess.run([protoc, "--decode=" + message_type, "-I", schemas, "-I", include,
                        "configd_qeagent_ipc.proto", "kv_appstat.proto"],
                       input=body, capture_output=True, timeout=60)
    expect(p.returncode == 0, "protoc --decode=" + message_type + " refused", body.hex(" "), p.stderr.decode())
    return p.stdout.decode()


def check_agent_first_frame(args, agent):
    with Configd(agent) as d:
        frame = d.read_raw_frame()
        d.terminate()
        d.wait()
    expect(frame == FIRST_FRAME, "first frame", frame.hex(" "))
    (body,) = split_frames(frame)
    text = decode(args, "zv.QEAgent2ConfigdMessage", body)
    expect(text == "tag: GET_CONFIG_REQUEST\n", "first frame decoded", text)


def check_daemon_frames(args):
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "frames")
        with Configd("/usr/bin/python3", ["-c", RECORDER, record]) as d:
            for hex_body, _ in DAEMON_FRAMES:
                d.send_frame(bytes.fromhex(hex_body))
            d.close_link()
            status, _, err = d.wait()
        expect(status == 0, "recorder status", status, err)
        with open(record, "rb") as f:
            frames = split_frames(f.read())
    expect(len(frames) == len(DAEMON_FRAMES), "frame count", len(frames))
    for body, (hex_body, want) in zip(frames, DAEMON_FRAMES):
        expect(body == bytes.fromhex(hex_body), "frame bytes", body.hex(" "), hex_body)
        text = decode(args, "zv.Configd2QEAgentMessage", body)
        expect(text == want, "daemon frame decoded", hex_body, text, want)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        check_agent_first_frame(argv[1:4], argv[4])
        check_daemon_frames(argv[1:4])
    except (Failure, TimeoutError, EOFError) as e:
        print("FAILED:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
