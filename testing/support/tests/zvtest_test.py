#!/usr/bin/python3
"""The package zvtest: a peer is one module whether a check names it through
the package or a script imports it by its program's folder, each peer's
program runs by hand with no PYTHONPATH, and a signal ends a peer's wait."""

import importlib
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
# A peer and the exception classes it raises (configd has none: its class).
PEERS = (("configd", "Configd"), ("server", "PeerError"), ("server", "Closed"), ("scanner", "PeerError"),
         ("client", "Mismatch"), ("client", "ScriptError"))


def by_folder(peer):
    """The peer as a script beside its program imports it: `import server`
    with testing/server on the path."""
    folder = os.path.join(ROOT, "testing", peer)
    saved = list(sys.path)
    sys.path.insert(0, folder)
    try:
        return importlib.import_module(peer)
    finally:
        sys.path[:] = saved
        sys.modules.pop(peer, None)


class OneModule(unittest.TestCase):
    def test_a_peer_reached_either_way_is_the_same(self):
        for peer, name in PEERS:
            with self.subTest(peer=peer, name=name):
                ways = {"by its folder": by_folder(peer), "by the package": importlib.import_module("zvtest." + peer)}
                thing = getattr(ways["by the package"], name)
                if issubclass(thing, Exception):
                    for raised, caught in (ways, reversed(ways)):
                        try:
                            raise getattr(ways[raised], name)("raised")
                        except getattr(ways[caught], name):
                            pass
                        except Exception:
                            self.fail("%s raised %s is not caught %s" % (name, raised, caught))
                self.assertIs(getattr(ways["by its folder"], name), thing)

    def test_the_programs_run_without_pythonpath(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        for peer in sorted({p for p, _ in PEERS}):
            with self.subTest(peer):
                done = subprocess.run([os.path.join(ROOT, "testing", peer, peer + ".py"), "--help"], env=env,
                                      cwd="/", capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("usage: %s.py " % peer), done.stdout)


class Wakeup(unittest.TestCase):
    """The main thread blocks the signal, so another thread takes it: the
    wait would not end without the wakeup (its 30 s would run out)."""

    def setUp(self):
        from zvtest import wakeup
        self.wakeup = wakeup
        self.calls = []
        self.previous = signal.signal(signal.SIGUSR1, self.handler)
        wakeup.install()
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
        self.addCleanup(signal.signal, signal.SIGUSR1, self.previous)
        self.addCleanup(signal.pthread_sigmask, signal.SIG_UNBLOCK, [signal.SIGUSR1])

    def handler(self, *_):
        self.calls.append(time.monotonic())
        if self.raising:
            raise KeyboardInterrupt

    def test_a_handler_runs_as_its_signal_comes(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        for raising in (True, False):
            with self.subTest(raising=raising):
                self.raising = raising
                self.calls.clear()
                sender = threading.Thread(target=self.send_later, args=(b,))
                started = time.monotonic()
                sender.start()
                try:
                    ready = self.wakeup.select([a], [], [], 30)[0]
                except KeyboardInterrupt:
                    ready = None
                sender.join()
                self.assertEqual(len(self.calls), 1)
                self.assertLess(self.calls[0] - started, 1.0, "the handler waited for the byte")
                if raising:
                    self.assertIsNone(ready, "the raising handler ends the wait")
                else:
                    self.assertEqual(ready, [a], "a handler that returns lets the wait go on")
                a.recv(16)

    @staticmethod
    def send_later(end):
        # Unblocked here, this thread takes the signal; then a byte comes.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(1.3)
        end.send(b"x")


if __name__ == "__main__":
    unittest.main()
