#!/usr/bin/python3
"""The shipped executable when the scanning service names a threats database
whose open or read could wait in the kernel: a file of proc whose read waits
for the kernel's next line (/proc/kmsg), and the service's database with a FIFO
swapped in for it, again and again, while the agent subscribes over and over.
The agent refuses what is no database, goes on answering the server's PING
and ends with status 107 on SIGTERM.

    threats_db_run_check.py AGENT PROTOC SCHEMAS_DIR PROTOBUF_INCLUDE
"""

import ctypes
import os
import sys
import threading
import time

from owner_run_check import Failure, expect, run_cases
from scan_run_check import PASSWORD, ScannerPeer, Station
from zvtest.server import PeerError, Server, quote

REFUSED = "Cannot open database connection: not a regular file"
# Far above any scheduling delay: an agent whose io thread waits never answers.
ANSWER_LIMIT = 5


class Subscriptions:
    """Answers the agent's threat subscriptions on the manual scanning
    service with THREATS_SUBSCRIBED naming `db_path`; after each answer the
    link is closed unless the agent closed it (so the agent links again)."""

    def __init__(self, peer, db_path):
        self.peer, self.db_path, self.answered = peer, db_path, 0

    def subscriptions(self):
        return len(self.peer.received("SUBSCRIBE_TO_THREATS"))

    def closes(self):
        return sum(1 for e in self.peer.events if e.get("closed"))

    def answer(self, times, station):
        for _ in range(times):
            deadline = time.monotonic() + 30
            while self.subscriptions() <= self.answered:
                if time.monotonic() > deadline:
                    raise Failure("subscription %d never came" % (self.answered + 1), station.log_tail())
                time.sleep(0.01)
            closes = self.closes()
            self.peer.command({"send": {"tag": "THREATS_SUBSCRIBED", "dbpath": self.db_path, "history_id": 0}})
            self.answered += 1
            until = time.monotonic() + 0.3
            while self.closes() == closes and time.monotonic() < until:
                time.sleep(0.01)
            if self.closes() == closes:
                self.peer.command({"close": True})


def answers_ping_and_ends_107(station, server):
    """The server's PING is answered while the agent runs; SIGTERM ends it
    with 107. Returns the agent's log."""
    server.send("PING 42")
    server.channel.flush()
    try:
        server.receive_until(lambda cmd: cmd.name == "PONG" and cmd.params.split()[0] == "42", ANSWER_LIMIT)
    except PeerError as e:
        raise Failure("PONG 42 within %d s: %s" % (ANSWER_LIMIT, e), station.log_tail())
    return station.stop()


def run_case(c, keys, name_db):
    """A logged-in station whose scan links it to the manual scanning
    service; `name_db(peer, station)` answers its subscriptions."""
    protoc, schemas, include = sys.argv[2:5]
    peer = ScannerPeer(keys, protoc, schemas, include, ["--manual"])
    try:
        with Server(password=PASSWORD, workdir=keys, timeout=20, log=lambda text: None) as server:
            station = Station(c, server, peer.socket)
            server.send("QESKAN %s x" % quote("QESkanPaths %s ScanInteractive 1" % keys))
            server.channel.flush()
            name_db(peer, station)
            return answers_ping_and_ends_107(station, server)
    finally:
        peer.close()


def case_a_proc_file_that_waits_is_refused(c, keys):
    def name_db(peer, station):
        Subscriptions(peer, "/proc/kmsg").answer(1, station)
        deadline = time.monotonic() + ANSWER_LIMIT
        while REFUSED not in station.log_tail() and time.monotonic() < deadline:
            time.sleep(0.01)

    err = run_case(c, keys, name_db)
    expect("Error: Cannot open Lumbra threats database at /proc/kmsg: " + REFUSED in err, "refused", err[-3000:])


def case_a_fifo_swapped_in_is_refused_or_never_read(c, keys):
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    stop = threading.Event()
    swaps = [0]

    def name_db(peer, station):
        fifo = os.path.join(keys, "swap.fifo")
        os.mkfifo(fifo)
        a, b = os.fsencode(peer.db_path), os.fsencode(fifo)

        def swap():
            while not stop.is_set():
                if libc.renameat2(at_fdcwd, a, at_fdcwd, b, rename_exchange) == 0:
                    swaps[0] += 1

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        try:
            Subscriptions(peer, peer.db_path).answer(10, station)
        finally:
            stop.set()
            swapper.join(5)

    err = run_case(c, keys, name_db)
    expect(swaps[0] > 0, "the FIFO was swapped in", swaps[0])
    opens = err.count("Debug: Got threats database path: ")
    expect(opens >= 10, "every subscription reached the reader", opens, err[-3000:])
    refusals = [line for line in err.splitlines() if "Cannot open Lumbra threats database" in line]
    expect(all(line.endswith(REFUSED) for line in refusals), "only FIFOs refused", refusals)


CASES = [case_a_proc_file_that_waits_is_refused, case_a_fifo_swapped_in_is_refused_or_never_read]


if __name__ == "__main__":
    sys.exit(run_cases(sys.argv, CASES, with_keys=True))
