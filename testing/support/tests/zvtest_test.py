#!/usr/bin/python3
"""The package zvtest: a peer is one module whether a check names it through
the package or a script imports it by its program's folder, and each peer's
program runs by hand with no PYTHONPATH."""

import importlib
import os
import subprocess
import sys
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


if __name__ == "__main__":
    unittest.main()
