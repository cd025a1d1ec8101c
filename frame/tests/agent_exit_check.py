#!/usr/bin/python3
"""Runs the agent executable the way its users do and checks exit status,
standard output and standard error. One case per run:

    agent_exit_check.py AGENT CASE      (CASE "list" prints the case names)
"""

import base64
import hashlib
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

from zvtest.configd import Configd

FIRST_REQUEST = bytes.fromhex("02 00 00 00 08 01")
REFUSAL = "Cannot run standalone. See zarvo-qeagent(1) for details.\n"


class Failure(Exception):
    pass


def expect(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n  " + repr(d) for d in details))


def run(agent, args=(), env_extra=None, drop_monitor=True, cwd=None, argv0=None, pass_fds=()):
    env = dict(os.environ)
    if drop_monitor:
        env.pop("COM_ZARVO_MONITOR", None)
    env.update(env_extra or {})
    p = subprocess.run([argv0 or agent, *args], executable=agent, env=env, cwd=cwd,
                       capture_output=True, text=True, timeout=30, pass_fds=pass_fds)
    return p.returncode, p.stdout, p.stderr


def version_of(agent):
    status, out, _ = run(agent, ["-v"])
    expect(status == 0 and out.startswith("zarvo-qeagent "), "version", status, out)
    return out.split(" ", 1)[1].strip()


def case_standalone(agent):
    status, out, err = run(agent)
    expect(status == 1, "status", status)
    expect(out == REFUSAL, "stdout", out)
    expect(err == "", "stderr", err)


def case_help(agent):
    for args in (["-h"], ["--help"], ["--HELP"], ["--he"], ["--help", "-v"]):
        status, out, err = run(agent, args)
        expect(status == 0, "status", args, status)
        expect(out.startswith("zarvo-qeagent is the station agent"), "what the program is", args, out)
        expect("\nCommand line options:\n" in out, "caption", args, out)
        for needle in ("-h [ --help ]", "print help message and exit", "-v [ --version ]",
                       "print version and exit", "configuration daemon starts it", "COM_ZARVO_MONITOR",
                       "zarvo-qeagent(1)", "README.md"):
            expect(needle in out, "help text", args, needle, out)
        expect("dump" not in out, "hidden option listed", args, out)
        expect(err == "", "stderr", args, err)


def case_version(agent):
    status, out, err = run(agent, ["--version"])
    expect(status == 0 and err == "", "status", status, err)
    parts = out.rstrip("\n").split(" ")
    expect(out.endswith("\n") and len(parts) == 2 and parts[0] == "zarvo-qeagent", "version line", out)
    numbers = parts[1].split(".")
    expect(len(numbers) == 4 and all(n.isdigit() for n in numbers), "four numbers", parts[1])


def case_bad_option(agent):
    for args, message in ((["--bogus"], "unrecognised option '--bogus'"),
                          (["-h", "extra"], "too many positional options"),
                          (["--help=1"], "")):
        status, out, err = run(agent, args)
        expect(status == 125, "status", args, status)
        expect(out == "", "stdout", args, out)
        expect(err.startswith("Error: ") and err.endswith("\n") and err.count("\n") == 1,
               "one Error line", args, err)
        expect(message in err, "parser message", args, err)
        expect(err.endswith(" (see zarvo-qeagent --help)\n"), "points to --help", args, err)
        expect("Exit with status" not in err, "no exit report", args, err)


def check_app_info(agent, out):
    import json
    expect(out.endswith("\n") and out.count("\n") == 1, "one line", out)
    info = json.loads(out)
    st = os.stat(agent)
    with open(agent, "rb") as f:
        md5 = hashlib.md5(f.read()).digest()
    md5sum = subprocess.run(["md5sum", agent], capture_output=True, text=True, check=True).stdout.split()[0]
    expect(md5.hex() == md5sum, "md5sum disagrees with hashlib")
    owner = pwd.getpwuid(st.st_uid).pw_name
    want = {
        "version": version_of(agent),
        "installTime": str(int(st.st_ctime)),
        "modificationTime": str(int(st.st_mtime)),
        "exeSize": str(st.st_size),
        "exeMd5": base64.b64encode(md5).decode(),
        "exeOwner": base64.b64encode(owner.encode()).decode(),
    }
    expect(list(info) == list(want) and info == want, "app info", info, want)


def case_dump_app_info(agent):
    status, out, err = run(agent, ["--dump-app-info"])
    expect(status == 0 and err == "", "status", status, err)
    check_app_info(agent, out)
    # Started through a relative path from its own directory.
    status, out, _ = run(agent, ["--dump-app-info"], cwd=os.path.dirname(agent),
                         argv0="./" + os.path.basename(agent))
    expect(status == 0, "relative status", status)
    check_app_info(agent, out)
    # A bare name found through PATH does not resolve from another directory.
    with tempfile.TemporaryDirectory() as elsewhere:
        env = {"PATH": os.path.dirname(agent) + ":" + os.environ.get("PATH", "")}
        p = subprocess.run([os.path.basename(agent), "--dump-app-info"], cwd=elsewhere,
                           env={**os.environ, **env}, capture_output=True, text=True, timeout=30)
        expect(p.returncode == 0 and p.stdout == "{}\n", "bare name", p.returncode, p.stdout)


def expect_exit_report(err, lines_before, code, name):
    lines = err.splitlines()
    expect(lines[:len(lines_before)] == lines_before, "lines before the exit report", err)
    expect(lines[-1] == "Notice: Exit with status %d (%s)" % (code, name), "exit report", err)


def case_bad_monitor(agent):
    version = version_of(agent)
    for value in ("", " 5", "5a", "2147483648", "0x5", "x" * 300):
        status, out, err = run(agent, env_extra={"COM_ZARVO_MONITOR": value}, drop_monitor=False)
        expect(status == 125, "status", value, status, err)
        expect(out == "", "stdout", value, out)
        lines = err.splitlines()
        expect(len(lines) == 3, "three lines", value, err)
        expect(lines[0] == "Notice: QEAgent " + version, "start line", value, err)
        shown = value if len(value) <= 256 else value[:256] + "..."
        expect(lines[1] == 'Error: COM_ZARVO_MONITOR: "%s" is not a descriptor number' % shown, "named error", value, err)
        expect_exit_report(err, [], 125, "Unexpected error")


def case_monitor_not_a_unix_stream_socket(agent):
    # Refused before the agent opens anything that could take the number.
    import socket
    version = version_of(agent)
    with open(os.devnull, "rb") as null, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
            socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as datagram:
        cases = (("-1", (), "is not open"),
                 ("900", (), "is not open"),
                 (str(null.fileno()), (null.fileno(),), "is not a socket"),
                 (str(tcp.fileno()), (tcp.fileno(),), "is not a unix-domain socket"),
                 (str(datagram.fileno()), (datagram.fileno(),), "is not a stream socket"))
        for value, fds, fault in cases:
            status, out, err = run(agent, env_extra={"COM_ZARVO_MONITOR": value}, drop_monitor=False,
                                   pass_fds=fds)
            expect(status == 125, "status", value, status, err)
            expect(out == "", "stdout", value, out)
            expect(err.splitlines()[1:-1] == ["Error: COM_ZARVO_MONITOR: descriptor %s %s" % (value, fault)],
                   "one clear error", value, err)
            expect_exit_report(err, ["Notice: QEAgent " + version], 125, "Unexpected error")


def case_daemon_sigterm(agent):
    # SIGINT (Ctrl-C at a terminal) ends the agent the same way as SIGTERM.
    version = version_of(agent)
    for monitor_text, stop_signal in (("{}", signal.SIGTERM), ("+{}", signal.SIGTERM), ("{}", signal.SIGINT)):
        with Configd(agent, monitor_text=monitor_text) as d:
            frame = d.read_raw_frame()
            expect(frame == FIRST_REQUEST, "first frame", frame.hex(" "))
            d.proc.send_signal(stop_signal)
            status, out, err = d.wait()
        expect(status == 107, "status", monitor_text, stop_signal, status, err)
        expect(out == "", "stdout", out)
        # A read cancelled by the stop is no error: only the signal's notice
        # between the two lines.
        expect(err == "Notice: QEAgent %s\nNotice: Termination signal received, exiting...\n"
               "Notice: Exit with status 107 (Process terminated by signal)\n" % version, "stderr", err)


def case_stop_signal_while_starting(agent):
    # Held in a library initialiser (after the program's first instruction,
    # before its static objects and main) by a preloaded library, the agent
    # gets its signals; let go, it takes them: SIGTERM and SIGINT stop it in
    # order, a SIGHUP leaves it running.
    import select
    import time
    library = os.environ["ZV_START_PAUSE_LIBRARY"]
    version = version_of(agent)
    for signals in ((signal.SIGTERM,), (signal.SIGINT,), (signal.SIGTERM, signal.SIGINT), (signal.SIGHUP,)):
        with tempfile.TemporaryDirectory() as d:
            for name in ("ready", "go"):
                os.mkfifo(os.path.join(d, name))
            asan = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0")))
            env = {**os.environ, "LD_PRELOAD": library, "ZV_START_PAUSE": d, "ASAN_OPTIONS": asan}
            ready = os.open(os.path.join(d, "ready"), os.O_RDONLY | os.O_NONBLOCK)
            with Configd(agent, env=env) as c:
                try:
                    expect(select.select([ready], [], [], 30)[0] and os.read(ready, 1) == b"r", "held", signals)
                finally:
                    os.close(ready)
                for number in signals:
                    c.proc.send_signal(number)
                go = None
                deadline = time.monotonic() + 30
                while go is None and c.proc.poll() is None and time.monotonic() < deadline:
                    try:
                        go = os.open(os.path.join(d, "go"), os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:
                        time.sleep(0.001)
                if go is not None:
                    os.write(go, b"g")
                    os.close(go)
                if signals == (signal.SIGHUP,):
                    expect(c.read_raw_frame() == FIRST_REQUEST, "running after SIGHUP")
                    c.terminate()
                status, out, err = c.wait()
        expect(status == 107, "status", signals, status, err[-2000:])
        expect(out == "", "stdout", out)
        hup = "Notice: SIGHUP received, config will be ordered from ConfigD\n" if signal.SIGHUP in signals else ""
        expect(err == "Notice: QEAgent %s\n%sNotice: Termination signal received, exiting...\n"
               "Notice: Exit with status 107 (Process terminated by signal)\n" % (version, hup), "stderr", signals, err)


def signal_bits(pid, field):
    """The signal set of a /proc status field ("SigBlk", "SigCgt"), or None
    once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next(int(l.split()[1], 16) for l in f if l.startswith(field + ":"))
    except (OSError, StopIteration):
        return None


def wait_own_code(proc):
    """Until the stop signals show as blocked or caught: the program's own
    code runs (before it, the dynamic loader maps its libraries, and a signal
    ends the process by its default action whatever the program does)."""
    import time
    stop = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        blocked, caught = signal_bits(proc.pid, "SigBlk"), signal_bits(proc.pid, "SigCgt")
        if blocked is None or caught is None:
            break
        if (blocked | caught) & stop == stop:
            return
    raise Failure("the stop signals were never blocked or caught")


def case_stop_signals_at_start(agent):
    # Stop signals at spread delays from the program's first own instruction
    # (the libraries' and the program's initialisers, main before the owner's
    # handlers, the owner running), and from the exec when the daemon starts
    # the agent with them blocked, as configd.py does (the dynamic loader too):
    # 107 and the exit report every time, never the end by the signal, nor a
    # signal lost. A SIGHUP then leaves the agent running.
    import time
    for run_number in range(80):
        stop_signal = (signal.SIGTERM, signal.SIGINT)[run_number % 2]
        delay = (run_number % 40 // 2) * 0.001
        from_exec = run_number >= 40
        with Configd(agent, hold_stop_signals=from_exec) as d:
            if not from_exec:
                wait_own_code(d.proc)
            time.sleep(delay)
            if run_number % 8 == 7:
                d.proc.send_signal(signal.SIGHUP)
                expect(d.read_raw_frame() == FIRST_REQUEST, "first frame after SIGHUP", delay)
            d.proc.send_signal(stop_signal)
            try:
                status, out, err = d.wait()
            except subprocess.TimeoutExpired:
                raise Failure("the agent missed the %s sent %.3f s after its start" % (stop_signal.name, delay),
                              from_exec)
        expect(status == 107, "status", stop_signal, delay, from_exec, status, err[-2000:])
        expect(err.endswith("Notice: Exit with status 107 (Process terminated by signal)\n"), "exit report",
               stop_signal, delay, from_exec, err[-2000:])


def case_stop_signals_blocked_by_the_parent(agent):
    # A parent may start the agent with the stop signals blocked, so that none
    # comes before its own code runs: once its handlers are in place the agent
    # takes them all the same, also one that came before.
    for early in (False, True):
        with Configd(agent, hold_stop_signals=True) as d:
            if not early:
                expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
            d.proc.send_signal(signal.SIGTERM)
            try:
                status, out, err = d.wait()
            except subprocess.TimeoutExpired:
                raise Failure("the agent started with its stop signals blocked missed SIGTERM", early)
        expect(status == 107, "status", early, status, err[-2000:])


def case_daemon_ignores_command_line(agent):
    # Under the daemon the command line is not read: options and unknown words
    # alike start the agent.
    for args in (["--help"], ["--bogus"], ["-v", "extra"]):
        with Configd(agent, args) as d:
            expect(d.read_raw_frame() == FIRST_REQUEST, "first frame", args)
            d.terminate()
            status, out, err = d.wait()
        expect(status == 107 and out == "", "status", args, status, out, err)


def case_daemon_repeated_stop_signals(agent):
    # A terminal's Ctrl-C may reach the agent twice (the daemon passes it on
    # too): stop signals that follow the first, up to the process's very end,
    # are the same stop.
    import time
    for run_number in range(5):
        with Configd(agent) as d:
            expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
            first, rest = ((signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT))[run_number % 2]
            d.proc.send_signal(first)
            # Until it has ended (a zombie keeps its pid until waited for).
            while os.waitid(os.P_PID, d.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
                os.kill(d.proc.pid, rest)
                time.sleep(0.0005)
            status, _, err = d.wait()
        expect(status == 107, "status", run_number, status, err)
        expect(err.endswith("Notice: Exit with status 107 (Process terminated by signal)\n"), "exit report", err)


def case_configd_group_interrupt(agent):
    # A terminal's Ctrl-C goes to the daemon's whole process group; the hand
    # run ends 107 every time, without a traceback.
    import time
    configd = os.path.join(os.path.dirname(__file__), "..", "..", "testing", "configd", "configd.py")
    with tempfile.TemporaryDirectory() as d:
        for run_number in range(20):
            p = subprocess.Popen(["/usr/bin/python3", configd, "--state-dir", os.path.join(d, "state"), agent],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                for line in p.stdout:
                    if line.startswith("<< "):
                        break
                time.sleep((run_number % 5) * 0.005)
                os.killpg(p.pid, signal.SIGINT)
                out, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            expect(p.returncode == 107 and "configd: the agent ended with status 107\n" in out, "status",
                   run_number, p.returncode, out[-1000:], err[-1000:])
            expect("Traceback" not in err, "traceback", err[-2000:])


def case_configd_bad_configuration(agent):
    # A hand run whose configuration cannot be applied: the fallback, which
    # names no log, logs where the configuration did (standard error), so the
    # second refusal and the exit report come there too, last.
    configd = os.path.join(os.path.dirname(__file__), "..", "..", "testing", "configd", "configd.py")
    with tempfile.TemporaryDirectory() as d:
        open(os.path.join(d, "client.sock"), "w").close()  # no socket: the client acceptor refuses it
        p = subprocess.run(["/usr/bin/python3", configd, "--state-dir", d, agent], capture_output=True, text=True,
                           timeout=60)
    expect(p.returncode == 102 and p.stdout.endswith("configd: the agent ended with status 102\n"), "status",
           p.returncode, p.stdout[-1000:], p.stderr[-2000:])
    lines = p.stderr.splitlines()
    expect(sum(l.startswith("Error: Cannot apply specified configuration: ") for l in lines) == 2, "two refusals",
           p.stderr[-3000:])
    expect(lines[-1] == "Notice: Exit with status 102 (Invalid configuration)", "exit report last", p.stderr[-3000:])


def case_daemon_bad_switch_output(agent):
    # A huge bad switch value that is no UTF-8: the agent echoes a part of it,
    # the daemon reads on, and the bytes show as replacement characters.
    value = "\udcff" * 40000
    with Configd(agent, env={**os.environ, "ZRVCSD_LOG_DEFAULT_LEVEL": value}) as d:
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
        d.terminate()
        status, out, err = d.wait()
    expect(status == 107, "status", status, err[:300])
    lines = err.splitlines()
    expect(lines[0] == "ZRVCSD_LOG_DEFAULT_LEVEL ignored: invalid level '" + "\ufffd" * (256 - 15) + "...",
           "capped echo", lines[0][:300], len(lines[0]))


def case_configd_drains_output(agent):
    # The test daemon reads the program's output while it waits for a frame:
    # a program that writes megabytes (and bytes that are no UTF-8) first
    # still gets its frame through.
    script = ("import os, sys\n"
              "sys.stdout.buffer.write(b'o\\xfe' * 500000); sys.stdout.flush()\n"
              "sys.stderr.buffer.write(b'e\\xff' * 500000); sys.stderr.flush()\n"
              "os.write(int(os.environ['COM_ZARVO_MONITOR']), bytes.fromhex('02000000 0801'))\n"
              "sys.stdin.close(); os.read(int(os.environ['COM_ZARVO_MONITOR']), 1)\n")
    with Configd(sys.executable, ["-c", script]) as d:
        expect(d.read_raw_frame(timeout=20) == FIRST_REQUEST, "frame after the output")
        d.close_link()
        status, out, err = d.wait()
    expect(status == 0, "status", status, err[-300:])
    expect(out == "o\ufffd" * 500000, "stdout", out[:20], len(out))
    expect(err == "e\ufffd" * 500000, "stderr", err[:20], len(err))


def case_daemon_close(agent):
    with Configd(agent) as d:
        expect(d.read_raw_frame() == FIRST_REQUEST, "first frame")
        d.send_frame(b"\x08\x01")  # a frame that the link reads and passes on
        d.close_link()
        status, out, err = d.wait()
    expect(status == 1, "status", status, err)
    expect_exit_report(err, ["Notice: QEAgent " + version_of(agent)], 1, "Error on monitor channel")


def case_daemon_descriptor_not_inherited(agent):
    # The agent's socket is close-on-exec: nothing the agent might start gets it.
    with Configd(agent) as d:
        d.read_raw_frame()
        fd = None
        for entry in os.listdir("/proc/%d/fd" % d.proc.pid):
            if os.readlink("/proc/%d/fd/%s" % (d.proc.pid, entry)).startswith("socket:"):
                with open("/proc/%d/fdinfo/%s" % (d.proc.pid, entry)) as f:
                    flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                expect(flags & os.O_CLOEXEC, "close-on-exec", entry, oct(flags))
                fd = entry
        expect(fd is not None, "socket descriptor found")
        d.terminate()
        d.wait()


def case_links_pinned_boost(agent):
    # The machine also carries Boost 1.74 runtime libraries; only 1.81 may be linked.
    libs = subprocess.run(["ldd", agent], capture_output=True, text=True, check=True).stdout
    boost = [l.split()[0] for l in libs.splitlines() if "libboost" in l]
    expect(boost and all(name.endswith(".so.1.81.0") for name in boost), "boost libraries", boost)


def case_configd_usage(agent):
    # The test daemon is a tool too: usage and clear errors, never a traceback.
    configd = os.path.join(os.path.dirname(__file__), "..", "..", "testing", "configd", "configd.py")
    for args, status, text in ((["--help"], 0, "Test configuration daemon"),
                               ([], 2, "usage: configd.py"),
                               (["/nonexistent/agent"], 2, "configd.py: error: no executable /nonexistent/agent")):
        p = subprocess.run(["/usr/bin/python3", configd, *args], capture_output=True, text=True, timeout=30)
        expect(p.returncode == status, "configd status", args, p.returncode, p.stderr)
        expect(text in p.stdout + p.stderr and "Traceback" not in p.stderr, "configd text", args, p.stdout, p.stderr)


def case_configd_and_server_by_hand(agent):
    # The README's hand run: the daemon peer's configuration and connect
    # order, the server peer's registering session; the agent registers.
    import queue
    import threading
    import time
    testing = os.path.join(os.path.dirname(__file__), "..", "..", "testing")
    with tempfile.TemporaryDirectory() as d:
        port_file, key, cert = (os.path.join(d, n) for n in ("port", "server.key", "server.pem"))
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(testing, "server", "server.py"), "--session",
                                   "--login", "station-1", "--password", "secret", "--make-key", "--key", key,
                                   "--cert", cert, "--port-file", port_file],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        daemon = None
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(port_file):
                expect(server.poll() is None and time.monotonic() < deadline, "the server peer did not start")
                time.sleep(0.05)
            with open(port_file) as f:
                port = int(f.read())
            daemon = subprocess.Popen(["/usr/bin/python3", os.path.join(testing, "configd", "configd.py"),
                                       "--server", "127.0.0.1:%d" % port, "--cert", cert, "--newbie",
                                       "--state-dir", os.path.join(d, "state"), agent],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(line) for line in daemon.stdout] + [lines.put(None)],
                             daemon=True).start()
            seen = []
            while not (seen and seen[-1].startswith("<< MY_INFO_NOTIFICATION ") and 'station { id: "station-1"' in
                       seen[-1] and "accepted_by_server" in seen[-1]):
                try:
                    line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
                except queue.Empty:
                    line = None
                expect(line is not None, "no registration reached the daemon", seen[-20:])
                seen.append(line)
            expect(any(line.startswith(">> CONNECT_TO_QE_REQUEST") for line in seen), "the connect order", seen)
            daemon.send_signal(signal.SIGTERM)
            status = daemon.wait(60)
            rest = []
            while True:
                line = lines.get(timeout=30)
                if line is None:
                    break
                rest.append(line)
            err = daemon.stderr.read()
            expect(status == 107 and "configd: the agent ended with status 107\n" in rest, "the stop", status, rest,
                   err[-2000:])
            expect("Notice: Exit with status 107 " in err, "the agent's log on standard error", err[-2000:])
            expect(server.wait(30) == 0, "the server peer's session", server.stderr.read()[-2000:])
        finally:
            for proc in (daemon, server):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) == 3 and argv[2] == "list":
        print("\n".join(CASES))
        return 0
    agent, case = os.path.abspath(argv[1]), argv[2]
    try:
        CASES[case](agent)
    except Failure as f:
        print("FAILED %s: %s" % (case, f), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
