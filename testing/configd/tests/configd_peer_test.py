#!/usr/bin/python3
"""Checks of the test configuration daemon's hand mode against scripted fake
agents that send their frames and end."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from zvtest import configd as peer
from zvtest import socket_dir

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(os.path.dirname(HERE), "configd.py")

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


def ended(pid, within=10.0):
    """Whether process `pid` is gone (or a zombie) within `within` seconds."""
    deadline = time.monotonic() + within
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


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

    def test_a_state_folder_of_its_own_goes_after_a_run_that_passed(self):
        # Without --state-dir the agent's folder is made below TMPDIR: a run
        # that ends with status 0 or 107 leaves nothing there, a failed one
        # keeps the folder and says where.
        for status, kept in ((0, False), (107, False), (1, True)):
            with self.subTest(status=status), tempfile.TemporaryDirectory() as d:
                agent = os.path.join(d, "agent")
                with open(agent, "w") as f:
                    f.write(FAKE_AGENT)
                os.chmod(agent, 0o755)
                tmp = os.path.join(d, "tmp")
                os.mkdir(tmp)
                done = subprocess.run(["/usr/bin/python3", PEER, agent, str(status)], capture_output=True, text=True,
                                      timeout=60, env={**os.environ, "TMPDIR": tmp})
                self.assertEqual(done.returncode, status, done.stderr)
                left = [os.path.join(tmp, name) for name in os.listdir(tmp)]
                if not kept:
                    self.assertEqual(left, [], done.stdout)
                    continue
                self.assertEqual(len(left), 1, left)
                self.assertTrue(os.path.basename(left[0]).startswith("zv-agent-state."), left)
                self.assertIn("configd: the agent's state directory is kept: %s\n" % left[0], done.stdout)

    def run_hand(self, agent_text, *agent_args, start_new_session=False, signal_group=None, state_dir=None):
        """configd.py in hand mode over a fake agent; its completed process.
        `signal_group`: a signal sent to configd.py's whole group (as a
        terminal's Ctrl-C) once the agent's first frame is printed."""
        with tempfile.TemporaryDirectory() as d:
            agent = os.path.join(d, "agent")
            with open(agent, "w") as f:
                f.write(agent_text)
            os.chmod(agent, 0o755)
            proc = subprocess.Popen(
                ["/usr/bin/python3", PEER, "--state-dir", state_dir or os.path.join(d, "state"), agent, *agent_args],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                start_new_session=start_new_session or signal_group is not None,
                env={**os.environ, "PYTHONUNBUFFERED": "1"})
            if signal_group is not None:
                self.assertTrue(proc.stdout.readline().startswith("configd: agent pid"))
                self.assertTrue(proc.stdout.readline().startswith("<< "))
                os.killpg(proc.pid, signal_group)
            out, err = proc.communicate(timeout=60)
            return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_a_terminals_ctrl_c_reaches_the_agent_once(self):
        # The fake counts the SIGINTs that reach it within a moment of the
        # first (two sent close together may merge: it also says its group).
        counter = """#!/usr/bin/python3
import os, signal, sys, time
# Started with the stop signals blocked, it takes them as the agent does.
signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGHUP, signal.SIGINT, signal.SIGTERM))
print("own group:", os.getpgrp() == os.getpid(), flush=True)
got = []
signal.signal(signal.SIGINT, lambda *_: got.append(1))
os.write(int(os.environ["COM_ZARVO_MONITOR"]), bytes.fromhex(sys.argv[1]))
while not got:
    time.sleep(0.01)
time.sleep(0.3)
sys.exit(100 + len(got))
"""
        import signal
        done = self.run_hand(counter, self.frame(self.ipc.QEAgent2ConfigdMessage.PARSE_INI_REQUEST),
                             signal_group=signal.SIGINT)
        self.assertEqual(done.returncode, 101, done.stdout + done.stderr)
        self.assertIn("own group: True\n", done.stdout)
        self.assertNotIn("Traceback", done.stderr)

    def test_the_agent_never_outlives_the_daemon(self):
        # A fake that ignores the link's end and SIGTERM, sends a frame and
        # waits for SIGINT (or gives up after a minute): only a daemon that
        # passes the Ctrl-C on or takes the agent with it ends it.
        lingering = """#!/usr/bin/python3
import os, signal, sys, time
# Started with the stop signals blocked, it takes them as the agent does.
signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGHUP, signal.SIGINT, signal.SIGTERM))
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGINT, lambda *_: sys.exit(107))
try:
    os.write(int(os.environ["COM_ZARVO_MONITOR"]), bytes.fromhex(sys.argv[1]))
except OSError:
    pass
time.sleep(60)
"""
        # configd.py as a library whose Popen writes the agent's pid and sends
        # SIGINT to configd.py as soon as the agent runs: the earliest Ctrl-C
        # that can find an agent.
        interrupted_start = """
import os, signal, subprocess, sys
from zvtest import configd
pid_file, agent = sys.argv[1], sys.argv[3]
class Interrupted(subprocess.Popen):
    def __init__(self, args, *rest, **options):
        super().__init__(args, *rest, **options)
        if args[0] == agent:
            with open(pid_file, "w") as f:
                f.write(str(self.pid))
            os.kill(os.getpid(), signal.SIGINT)
subprocess.Popen = Interrupted
try:
    sys.exit(configd.main(["configd.py", "--state-dir", sys.argv[2], *sys.argv[3:]]))
except KeyboardInterrupt:
    sys.exit(130)
"""
        import signal
        frame = self.frame(self.ipc.QEAgent2ConfigdMessage.PARSE_INI_REQUEST)
        for name in ("a Ctrl-C as the agent starts", "configd.py killed"):
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                agent, pid_file, state = (os.path.join(d, n) for n in ("agent", "pid", "state"))
                with open(agent, "w") as f:
                    f.write(lingering)
                os.chmod(agent, 0o755)
                if name == "configd.py killed":
                    argv = [PEER, "--state-dir", state]
                else:
                    argv = ["-c", interrupted_start, pid_file, state]
                proc = subprocess.Popen(["/usr/bin/python3", *argv, agent, frame], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
                try:
                    if name == "configd.py killed":
                        started = proc.stdout.readline()
                        self.assertTrue(started.startswith("configd: agent pid "), started)
                        pid = int(started.split()[3].rstrip(","))
                        self.assertTrue(proc.stdout.readline().startswith("<< "))
                        proc.kill()
                    out, err = proc.communicate(timeout=60)
                    if name != "configd.py killed":
                        with open(pid_file) as f:
                            pid = int(f.read())
                    try:
                        self.assertTrue(ended(pid), "the agent %d runs on; configd.py: %s\n%s" % (pid, out, err))
                    finally:
                        if not ended(pid, 0):
                            os.kill(pid, signal.SIGKILL)
                    if name != "configd.py killed":
                        self.assertIn("configd: the agent ended with status ", out)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()

    def test_the_client_socket_goes_where_its_path_fits(self):
        # The fake asks for its configuration and keeps the answer.
        asking = """#!/usr/bin/python3
import os, struct, sys
fd = int(os.environ["COM_ZARVO_MONITOR"])
os.write(fd, bytes.fromhex(sys.argv[2]))
data = b""
while len(data) < 4 or len(data) < 4 + struct.unpack("=I", data[:4])[0]:
    data += os.read(fd, 65536)
with open(sys.argv[1], "wb") as f:
    f.write(data[4:4 + struct.unpack("=I", data[:4])[0]])
"""
        for name, length in (("short", 0), ("long", 120)):
            with self.subTest(name), socket_dir.temporary() as d:
                state = os.path.join(d, "s" * length, "state")
                answer = os.path.join(d, "answer")
                done = self.run_hand(asking, answer, self.frame(self.ipc.QEAgent2ConfigdMessage.GET_CONFIG_REQUEST),
                                     state_dir=state)
                self.assertEqual(done.returncode, 0, done.stderr)
                reply = self.ipc.Configd2QEAgentMessage()
                with open(answer, "rb") as f:
                    reply.ParseFromString(f.read())
                client = reply.config.client_socket_path
                self.assertIn("client socket %s, scanning service socket %s\n" % (
                    client, os.path.join(os.path.dirname(client), "lumbra.sock")), done.stdout)
                self.assertTrue(socket_dir.fits(os.path.dirname(client)), client)
                if length:
                    self.assertTrue(client.startswith("/tmp/zv-sock."), client)
                    self.assertFalse(os.path.exists(os.path.dirname(client)), "the socket folder is left")
                else:
                    self.assertEqual(client, os.path.join(state, "client.sock"))

    def test_lines_for_the_user(self):
        Out = self.ipc.QEAgent2ConfigdMessage
        import config_mode_pb2  # generated with the schemas

        def my_info(*pauses):
            message = Out(tag=Out.MY_INFO_NOTIFICATION, config_revision=1)
            message.info.config_mode = config_mode_pb2.CONFIG_MODE_SPECIFIED
            message.info.connecting_with_server = "127.0.0.1:4"
            for time_, paused in pauses:
                message.info.log.add(time=time_, endpoint="127.0.0.1:4", connecting=True)
                message.info.log.add(time=time_, endpoint="127.0.0.1:4", paused_ms=paused)
            body = message.SerializeToString()
            return (struct.pack("=I", len(body)) + body).hex()

        # The key error on standard error, then status 102: a file only root
        # may reach, or another user's (root running a user's build).
        for error, hint in (('unable to open cache key file \\"/var/zarvo/qeagent/cache.keys\\" because of '
                             'permission denied (errno=13)', peer.CACHE_KEY_HINT),
                            ('cache key file \\"/home/u/zv/cache.keys\\" is refused because it has another owner',
                             peer.CACHE_KEY_OWNER_HINT)):
            keyless = FAKE_AGENT.replace(
                "os.close(fd)", "os.close(fd)\nsys.stderr.write('Error: Cannot apply specified configuration: %s\\n')"
                % error)
            done = self.run_hand(keyless, "102", my_info((5, 131000)), my_info((5, 131000)),
                                 my_info((5, 131000), (9, 176400)))
            self.assertEqual(done.returncode, 102, done.stderr)
            lines = done.stdout.splitlines()
            waits = [line for line in lines if "waits" in line]
            self.assertEqual(waits, ["configd: the agent waits 131 s before its next attempt at 127.0.0.1:4",
                                     "configd: the agent waits 176 s before its next attempt at 127.0.0.1:4"])
            self.assertEqual(lines[-2:], ["configd: the agent ended with status 102", "configd: " + hint])
        # Without the key error, no hint.
        done = self.run_hand(FAKE_AGENT, "102")
        self.assertEqual(done.stdout.splitlines()[-1], "configd: the agent ended with status 102")

    def test_each_line_is_one_write(self):
        # Unbuffered, print() writes a line and its end apart, and the agent's
        # log from the other stream lands between them.
        class Writes:
            def __init__(self):
                self.writes = []

            def write(self, text):
                self.writes.append(text)

            def flush(self):
                pass

        In = self.ipc.Configd2QEAgentMessage

        class Link:
            def send_message(self, message):
                pass

        writes = Writes()
        saved, sys.stdout = sys.stdout, writes
        try:
            peer.HandDaemon(None, self.ipc).send(Link(), In(tag=In.PARSE_INI_RESPONSE))
        finally:
            sys.stdout = saved
        self.assertEqual(writes.writes, [">> PARSE_INI_RESPONSE\n"])


if __name__ == "__main__":
    unittest.main()
