#!/usr/bin/python3
"""Checks that the agent executable holds every schema file and the frame's
start-up units, and no copy of the serialization library's own archives'
serializer maps, by the symbols that `nm` lists:

    agent_symbols_check.py AGENT SCHEMAS_DIR
"""

import os
import re
import subprocess
import sys

STARTUP_ANCHORS = ("cache_keys_anchor", "component_names_anchor", "rights_names_anchor", "switches_anchor")
# The library keeps these for its own archives; a copy in the program splits
# the registrations between two maps, and a class registered in one is not
# found through the other.
# (The headers' own singleton of the stateless archive_serializer_map class
# holds no registration.)
_ARCHIVE = r"<boost::archive::(text|binary|xml|polymorphic)_w?[io]archive>"
LIBRARY_ARCHIVE_MAP = re.compile(r"extra_detail::map%s|archive_serializer_map%s::(insert|erase|find)\(" % (_ARCHIVE, _ARCHIVE))


def descriptor_table(proto_name):
    """protoc's name of a file's descriptor table: every character outside
    [A-Za-z0-9] written as _ and two hex digits."""
    return "descriptor_table_" + re.sub(r"[^A-Za-z0-9]", lambda m: "_%02x" % ord(m.group(0)), proto_name)


def main(argv):
    agent, schemas = argv[1], argv[2]
    symbols = subprocess.run(["nm", "-C", "--defined-only", agent], capture_output=True, text=True,
                             check=True).stdout
    names = {line.split(" ", 2)[2] for line in symbols.splitlines() if line.count(" ") >= 2}
    protos = sorted(f for f in os.listdir(schemas) if f.endswith(".proto"))
    missing = [p for p in protos if descriptor_table(p) not in names]
    missing += ["frame_startup::" + a for a in STARTUP_ANCHORS if "frame_startup::" + a not in names]
    status = 0
    if not protos or missing:
        print("missing from %s (%d schema files): %s" % (agent, len(protos), " ".join(missing)), file=sys.stderr)
        status = 1
    copies = sorted(n for n in names if LIBRARY_ARCHIVE_MAP.search(n))
    if copies:
        print("%s defines the serialization library's own archive maps:\n  %s" % (agent, "\n  ".join(copies)),
              file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
