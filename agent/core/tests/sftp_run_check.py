#!/usr/bin/python3
"""The shipped executable serving SFTP to its server: logged in to the test
management server, it answers OpenSSH's sftp, bridged by the server peer over
the session's "SFTP REAL" commands: a listing, a get and a put in the product's
var root, and refusals of a link out of the roots, a climb above them and the
cache's key file. Runs in private namespaces, with a tmpfs over the var root.

    sftp_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import os
import subprocess
import sys

from zvtest import private_network
from owner_run_check import expect, run_cases
from scan_run_check import PASSWORD, Station
from zvtest.server import Server

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")

INSIDE = "ZV_SFTP_RUN_CHECK_INSIDE"
VAR_ROOT = "/var/zarvo"  # the build's product var directory, the root "var"
KEY_FILE = "/var/zarvo/qeagent/cache.keys"  # the build's cache key file


def case_openssh_sftp_through_the_server_link(c, keys):
    os.makedirs(os.path.join(VAR_ROOT, "db"), exist_ok=True)
    with open(os.path.join(VAR_ROOT, "db", "a.txt"), "w") as f:
        f.write("hello sftp\n")
    os.symlink("/etc", os.path.join(VAR_ROOT, "esc"))
    local = os.path.join(keys, "local")
    os.mkdir(local)
    with open(os.path.join(local, "up.txt"), "w") as f:
        f.write("uploaded\n")
    with Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None) as server:
        station = Station(c, server, os.path.join(keys, "no-scanner.sock"))
        log = station.log_tail
        expect("REAL" in server.last_received.split(), "REAL offered", server.last_received.line)
        key_before = open(KEY_FILE, "rb").read()

        rc, out = server.sftp(["ls -l /var/db", "get /var/db/a.txt %s/a.txt" % local,
                               "put %s/up.txt /var/db/up.txt" % local])
        expect(rc == 0, "list, get and put", out, log())
        expect("a.txt" in out, "the listing names the file", out)
        with open(os.path.join(local, "a.txt")) as f:
            expect(f.read() == "hello sftp\n", "the file fetched")
        with open(os.path.join(VAR_ROOT, "db", "up.txt")) as f:
            expect(f.read() == "uploaded\n", "the file stored")

        refused = [["get /var/esc/hostname %s/link" % local], ["get /var/../../etc/hostname %s/climb" % local],
                   ["get /var/qeagent/cache.keys %s/keys" % local], ["put %s/up.txt /var/qeagent/cache.keys" % local],
                   ["rename /var/qeagent /var/moved"]]
        for batch in refused:
            rc, out = server.sftp(batch)
            expect(rc != 0, "refused: %s" % batch[0], out)
        for name in ("link", "climb", "keys"):
            expect(not os.path.exists(os.path.join(local, name)), "nothing fetched: " + name)
        expect(open(KEY_FILE, "rb").read() == key_before, "the key file unchanged")

        station.stop()


def main(argv):
    if os.environ.get(INSIDE) != "1":
        reason = private_network.unavailable(mount=True)
        if reason:
            print("SKIPPED: %s" % reason, file=sys.stderr)
            return 0
        env = dict(os.environ, **{INSIDE: "1"})
        before = "mkdir -p %s && mount -t tmpfs tmpfs %s" % (VAR_ROOT, VAR_ROOT)
        return subprocess.run(private_network.command([sys.executable, *argv], mount=True, before=before),
                              env=env).returncode
    return run_cases(argv, [case_openssh_sftp_through_the_server_link], with_keys=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
