#!/usr/bin/python3
"""Checks of the test configuration daemon's hand mode against scripted fake
agents that send their frames and end."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(os.path.dirname(HERE), "configd.py")
sys.path.insert(0, os.path.dirname(HERE))

import configd as peer  # noqa: E402

SCHEMAS = os.path.join(HERE, "..", "..", "..", "schemas")

# Sends the frames given in hex on the daemon link, closes it and exits with
# the status given first.
FAKE_AGENT = """#!/usr/bin/python3
import os, sys
fd = int(os.environ["COM_ZARVO_MONITOR"])
for frame in sys.argv[2:]:
    os.write(fd, bytes.fromhex(frame))
os.close(fd)
sys.exit(int(sys.argv[1]))
"""


class HandMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.generated = tempfile.TemporaryDirectory()
        cls.ipc = peer.compile_schemas("/usr/bin/protoc", SCHEMAS, "/usr/include", cls.generated.name)

    @classmethod
    def tearDownClass(cls):
        cls.generated.cleanup()

    def frame(self, tag):
        body = self.ipc.QEAgent2ConfigdMessage(tag=tag).SerializeToString()
        return (struct.pack("=I", len(body)) + body).hex()

    def test_the_agents_status_once_it_has_closed_its_end(self):
        Out = self.ipc.QEAgent2ConfigdMessage
        rows = [
            # An answer that finds the link closed is no failure of the daemon.
            ("a request, then gone", [self.frame(Out.GET_LUMBRA_REQUEST)], 107),
            ("two requests, then gone", [self.frame(Out.PARSE_INI_REQUEST), self.frame(Out.GET_LUMBRA_REQUEST)], 1),
            ("gone at once", [], 107),
        ]
        for name, frames, status in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                agent = os.path.join(d, "agent")
                with open(agent, "w") as f:
                    f.write(FAKE_AGENT)
                os.chmod(agent, 0o755)
                done = subprocess.run(
                    ["/usr/bin/python3", PEER, "--state-dir", os.path.join(d, "state"), agent, str(status), *frames],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn("configd: the agent ended with status %d\n" % status, done.stdout)
                self.assertEqual(done.stdout.count("<< "), len(frames), done.stdout)


if __name__ == "__main__":
    unittest.main()
