#!/usr/bin/python3
"""The station lab as its users run it: --keep with the commands it prints
run as printed, a failed run's folder kept, --log up to the verdict, and a
run as a user who cannot read the cache key file told why. One case per run:

    lab_check.py CASE LAB_ARGS...       (CASE "list" prints the case names)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab.py")


class Failure(Exception):
    pass


def expect(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n  " + repr(d) for d in details))


def kept_folder(out):
    found = re.search(r"^lab: the run's folder is kept: (\S+) ", out, re.M)
    expect(found, "no kept folder printed", out[-3000:])
    return found.group(1)


def read_until(proc, text, timeout=120):
    """The lab's output up to the line holding `text`."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return "".join(seen)
    raise Failure("no %r in the lab's output:\n%s" % (text, "".join(seen)[-3000:]))


def command_after(text, label):
    found = re.search(r"^ +%s +(.+)$" % re.escape(label), text, re.M)
    expect(found, "no command for %r" % label, text)
    return found.group(1)


def case_keep(lab_args):
    proc = subprocess.Popen(["/usr/bin/python3", LAB, *lab_args, "--keep"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        shown = read_until(proc, "scanning service peer: socket")
        expect("step 6 passed" in shown, "the first steps", shown)
        # The commands as printed: the client socket answers (the lab's
        # agent section shows the server's messages) ...
        client = command_after(shown, "its client socket:")
        answer = None
        for _ in range(100):
            answer = subprocess.run(client, shell=True, capture_output=True, text=True, timeout=30)
            if answer.returncode == 0 and "error" not in answer.stdout:
                break
            time.sleep(0.1)  # the agent asks for its sections once the lab keeps it
        # The store is open: no EC_INVALID_STATE.
        expect(answer.returncode == 0 and "GET_SERVERS_RESPONSE" in answer.stdout and "error" not in answer.stdout,
               "the printed client command", client, answer.stdout, answer.stderr)
        # ... the server sends what is written to its FIFO, the agent answers
        # within the kept session ...
        send = command_after(shown, "send the agent a command:")
        trace = command_after(shown, "its protocol trace:").split()[-1]
        subprocess.run(send, shell=True, check=True, timeout=30)
        deadline = time.monotonic() + 30
        while "PONG 42 " not in open(trace).read():
            expect(time.monotonic() < deadline, "no PONG 42 in the trace", open(trace).read()[-2000:])
            time.sleep(0.1)
        # ... and the agent's log is a file.
        log = command_after(shown, "its log:").split()[-1]
        expect("QEAgent " in open(log).read(), "the agent's log file", log)
        os.kill(proc.pid, signal.SIGTERM)
        rest = proc.stdout.read()
        expect(proc.wait(60) == 0 and "lab: 7 passed, 0 failed" in rest, "the stop", rest)
        # The logs the user followed stay.
        folder = kept_folder(rest)
        expect(os.path.isfile(log) and os.path.dirname(log).startswith(folder), "the kept log", folder, log)
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def case_interrupted(lab_args):
    # A terminal's Ctrl-C in the middle of the steps: no traceback, every
    # process stopped, the run's folder kept.
    proc = subprocess.Popen(["/usr/bin/python3", LAB, *lab_args], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        shown = read_until(proc, "step 2 ")
        os.killpg(proc.pid, signal.SIGINT)
        rest = proc.stdout.read()
        expect(proc.wait(60) == 130, "the status", proc.returncode, shown + rest)
        expect("Traceback" not in rest and rest.endswith("lab: interrupted\n"), "the end", rest[-3000:])
        shutil.rmtree(kept_folder(rest), ignore_errors=True)
        left = subprocess.run(["pgrep", "-s", str(proc.pid)], capture_output=True, text=True).stdout.split()
        expect(not left, "processes left running", left)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def case_failed_run_keeps_its_folder(lab_args):
    p = subprocess.run(["/usr/bin/python3", LAB, *lab_args, "--refuse-login"], capture_output=True, text=True,
                       timeout=240)
    expect(p.returncode == 1 and "step 2 failed" in p.stdout, "the refused log-in fails", p.stdout[-3000:])
    folder = kept_folder(p.stdout)
    try:
        for name, text in (("agent.log", "QEAgent "), ("server.log", "LOGIN"), ("scanner.log", "")):
            path = os.path.join(folder, name)
            expect(os.path.isfile(path) and text in open(path, errors="replace").read(), "kept " + name, path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_log_up_to_the_verdict(lab_args):
    # --log: the agent's lines as they come, each step's line after the log
    # that led to it, and nothing of the log after the verdict nor again in it.
    p = subprocess.run(["/usr/bin/python3", LAB, *lab_args, "--log", "--refuse-login"], capture_output=True,
                       text=True, timeout=240)
    lines = p.stdout.splitlines()
    failed = [i for i, line in enumerate(lines) if re.match(r"\[ *[0-9.]+ s\] step 2 failed: ", line)]
    expect(p.returncode == 1 and failed, "the refused log-in fails", p.stdout[-3000:])
    shutil.rmtree(kept_folder(p.stdout), ignore_errors=True)
    followed = [line for line in lines[:failed[0]] if line.startswith("agent| ")]
    expect(any("AUTHORIZE goaway" in line for line in followed), "the log up to the refusal", p.stdout[-3000:])
    after = [line for line in lines[failed[0]:] if "agent| " in line]
    expect(not after, "the agent's log after the verdict", after)


def case_unreadable_cache_key_file(lab_args):
    # As a user who cannot read (or make) the cache key file of the build.
    if os.getuid() != 0:
        print("skipped: needs root to run the lab as another user")
        return
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", LAB,
                        *lab_args], capture_output=True, text=True, timeout=240, cwd="/", env=dict(os.environ,
                        HOME="/nonexistent"))
    expect(p.returncode == 1, "the lab fails", p.returncode, p.stdout[-3000:], p.stderr[-2000:])
    expect(re.search(r"the agent ended with status [0-9]+: .*cache.keys.*[Pp]ermission denied", p.stdout),
           "the agent's status and cause", p.stdout[-3000:])
    expect("-DZV_CACHE_KEY_FILE=" in p.stdout, "the build setting named", p.stdout[-3000:])
    # The failed step's own line leads with that cause, not with what the lab saw of it.
    expect(re.search(r"^\[ *[0-9.]+ s\] step [0-9] failed: [^:]+: the agent ended with status 102: .*cache.keys",
                     p.stdout, re.M), "the cause first", p.stdout[-3000:])
    folder = kept_folder(p.stdout)
    shutil.rmtree(folder, ignore_errors=True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if argv[1:] == ["list"]:
        print("\n".join(CASES))
        return 0
    try:
        CASES[argv[1]](argv[2:])
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAILED %s: %s" % (argv[1], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
