#!/usr/bin/python3
"""The build scripts' command lines, and what a plain configure and install give.

    scripts_check.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile


class Failure(Exception):
    pass


def expect(cond, what, *details):
    if not cond:
        raise Failure(what + "".join("\n  " + repr(d) for d in details))


def run(source, args, **kw):
    p = subprocess.run(args, cwd=source, capture_output=True, text=True, timeout=120, **kw)
    return p.returncode, p.stdout, p.stderr


def check_scripts(source):
    # --help answers at once: no setup, no build, no target named after it.
    for script in ("scripts/fuzz", "scripts/bench", "scripts/test", "scripts/check-deps", "scripts/check-headers"):
        status, out, err = run(source, [script, "--help"])
        expect(status == 0 and "usage: " + script in out and err == "", script + " --help", status, out, err)
    # The peers run by hand as the README and their help show them.
    for peer in ("configd/configd.py", "server/server.py", "scanner/scanner.py", "client/client.py"):
        expect(os.access(os.path.join(source, "testing", peer), os.X_OK), "testing/%s is executable" % peer)
    status, out, _ = run(source, ["testing/client/client.py", "--help"])
    expect(status == 0 and 'EC_INVALID_STATE "Invalid state"' in out and "showSrvMessages" in out,
           "client.py --help says when the agent answers EC_INVALID_STATE", out)
    # A wrong job count or root is refused before anything is built.
    # A wrong job count, option or name is refused before anything is set up or built.
    for args in (["scripts/fuzz", "-j", "0", "quote"], ["scripts/fuzz", "-j", "x", "quote"], ["scripts/fuzz", "-j"],
                 ["scripts/fuzz", "no_such_target"], ["scripts/test", "-j", "0"],
                 ["scripts/bench", "-j"], ["scripts/bench", "-j", "0"], ["scripts/bench", "--bogus"],
                 ["scripts/bench", "no_such_bench"],
                 ["scripts/check-deps", "/"], ["scripts/check-deps", os.path.join(source, "scripts")],
                 ["scripts/check-headers"], ["scripts/check-headers", "-j", "0", source],
                 ["scripts/check-headers", os.path.join(source, "scripts")]):
        status, out, err = run(source, args)
        expect(status == 2 and os.path.basename(args[0]) + ":" in err.split("\n")[0] and "unbound" not in err
               and "setup:" not in out + err and "CMake" not in err, "refused", args, status, out, err)
    # An unknown name is told the choices.
    for args, choice in ((["scripts/fuzz", "no_such_target"], " quote"), (["scripts/bench", "no_such_bench"], " lzma_bench")):
        _, _, err = run(source, args)
        expect(choice in err.split("\n")[0], "the choices", args, err)


def check_bench_runs_all(source):
    # A copy of scripts/bench in a tree of three benchmarks, the second of
    # which fails: built by a stand-in cmake, each program says it ran.
    with tempfile.TemporaryDirectory(prefix="zv-bench.") as root:
        for folder in ("scripts", "bench", "tools"):
            os.makedirs(os.path.join(root, folder))
        shutil.copy(os.path.join(source, "scripts/bench"), os.path.join(root, "scripts/bench"))
        stubs = {
            "scripts/setup": "exit 0",
            "tools/cmake": '[ "$1" = --build ] || exit 0\n'
                           'mkdir -p build-release/bench\n'
                           'for n in "$@"; do case "$n" in *_bench)\n'
                           '  code=0; [ "$n" = b_bench ] && code=3\n'
                           '  printf \'#!/bin/sh\\necho ran %s\\nexit %s\\n\' "$n" "$code" > "build-release/bench/$n"\n'
                           '  chmod +x "build-release/bench/$n";;\n'
                           'esac; done',
        }
        for name, text in stubs.items():
            with open(os.path.join(root, name), "w") as f:
                f.write("#!/bin/sh\n%s\n" % text)
            os.chmod(os.path.join(root, name), 0o755)
        for name in ("a", "b", "c"):
            open(os.path.join(root, "bench", name + "_bench.cpp"), "w").close()
        env = dict(os.environ, PATH=os.path.join(root, "tools") + os.pathsep + os.environ["PATH"])
        status, out, err = run(root, ["scripts/bench", "-j", "1"], env=env)
        ran = [line for line in out.split("\n") if line.startswith("ran ")]
        expect(status == 1 and ran == ["ran a_bench", "ran b_bench", "ran c_bench"]
               and err.strip().split("\n")[-1] == "scripts/bench: failed: b_bench (exit 3)",
               "bench runs every program and fails at the end", status, out, err)


def check_deps_table(source):
    # A tree of the library folders with one protocol file: libs/ sits below
    # frame/ and schemas/, so only its network and runtime includes pass.
    with tempfile.TemporaryDirectory(prefix="zv-deps.") as root:
        for folder in ("libs/runtime", "libs/network", "libs/proto/a2s", "qe/proto", "agent", "schemas", "frame"):
            os.makedirs(os.path.join(root, folder))
        with open(os.path.join(root, "libs/proto/a2s/client.cpp"), "w") as f:
            f.write('#include "network/stream/socket.hpp"\n#include "runtime/log/logging.hpp"\n'
                    '#include "frame/app/errors.hpp"\n#include "schemas/errors.pb.h"\n')
        status, out, err = run(source, ["scripts/check-deps", root])
        expected = ("libs/proto/a2s/client.cpp:3: frame/app/errors.hpp: proto may not include frame\n"
                    "libs/proto/a2s/client.cpp:4: schemas/errors.pb.h: proto may not include schemas\n")
        expect(status == 1 and out == expected, "proto holds to network and runtime", status, out, err)


def check_headers_alone(source):
    # A header that leans on what its includer included first passes the build
    # and fails here; one in a folder without sources takes the flags above it.
    with tempfile.TemporaryDirectory(prefix="zv-headers.") as root:
        demo, build = os.path.join(root, "libs/demo"), os.path.join(root, "out")
        os.makedirs(os.path.join(demo, "detail"))
        os.makedirs(build)
        files = {
            "good.hpp": "#pragma once\n#include <string>\ninline std::string good() { return \"g\"; }\n",
            "bad.hpp": "#pragma once\ninline std::string bad() { return \"b\"; }\n",
            "detail/inner.hpp": "#pragma once\n#include \"demo/good.hpp\"\n",
            "user.cpp": "#include <string>\n#include \"bad.hpp\"\n#include \"detail/inner.hpp\"\n",
        }
        for name, text in files.items():
            with open(os.path.join(demo, name), "w") as f:
                f.write(text)
        user = os.path.join(demo, "user.cpp")
        entry = {"directory": build, "file": user,
                 "command": "c++ -I%s -std=c++20 -Wall -Werror -o user.o -c %s" % (os.path.join(root, "libs"), user)}
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump([entry], f)
        status, out, err = run(source, ["c++", "-fsyntax-only", "-I" + os.path.join(root, "libs"), user])
        expect(status == 0, "the fixture's source compiles", out, err)
        status, out, err = run(source, ["scripts/check-headers", "-j", "2", build, root])
        expect(status == 1 and out.startswith("libs/demo/bad.hpp: does not compile alone\n") and "string" in out
               and "good.hpp:" not in out and "inner.hpp:" not in out
               and "1 of 3 header(s)" in err, "the header that misses an include", status, out, err)
        with open(os.path.join(demo, "bad.hpp"), "w") as f:
            f.write("#pragma once\n#include <string>\ninline std::string bad() { return \"b\"; }\n")
        status, out, err = run(source, ["scripts/check-headers", build, root])
        expect(status == 0 and out == "" and err == "", "every header compiles alone", status, out, err)
        # A pass holds only while the files it read stay as they were.
        with open(os.path.join(demo, "good.hpp"), "w") as f:
            f.write("#pragma once\ninline std::string good() { return \"g\"; }\n")
        status, out, err = run(source, ["scripts/check-headers", build, root])
        expect(status == 1 and "libs/demo/detail/inner.hpp: does not compile alone" in out
               and "2 of 3 header(s)" in err, "a header whose include changed is checked again", status, out, err)


def check_setup(source):
    # All installed (the tests run after it): one line says so.
    status, out, err = run(source, ["scripts/setup"])
    expect(status == 0 and out == "setup: nothing to install\n", "setup with nothing to do", status, out, err)
    # A user without sudo, with a package missing, is told to run it as root.
    with tempfile.TemporaryDirectory(prefix="zv-setup.") as tools:
        for name, text in (("id", "echo 1000"), ("dpkg-query", "exit 1")):
            with open(os.path.join(tools, name), "w") as f:
                f.write("#!/bin/sh\n%s\n" % text)
            os.chmod(os.path.join(tools, name), 0o755)
        for name in ("bash", "grep", "locale"):
            os.symlink(shutil.which(name), os.path.join(tools, name))
        status, out, err = run(source, ["scripts/setup"], env=dict(os.environ, PATH=tools))
        expect(status == 1 and err.startswith("setup: run as root (no sudo here) to install build-essential ")
               and "command not found" not in err, "setup without sudo", status, out, err)


def check_plain_configure(source):
    with tempfile.TemporaryDirectory(prefix="zv-configure.") as build:
        status, out, err = run(source, ["cmake", "-S", source, "-B", build, "-G", "Ninja"])
        expect(status == 0, "configure", out[-2000:], err[-2000:])
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        expect("CMAKE_BUILD_TYPE:STRING=Release\n" in cache, "a configure without a build type is Release")
    # The README's build for a user other than root: the key file in the home.
    with tempfile.TemporaryDirectory(prefix="zv-configure.") as build:
        status, out, err = run(source, ["cmake", "--preset", "user", "-B", build], env=dict(os.environ, HOME="/home/u"))
        expect(status == 0, "configure with the user preset", out[-2000:], err[-2000:])
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        expect("ZV_CACHE_KEY_FILE:FILEPATH=/home/u/zv/cache.keys\n" in cache, "the user preset's key file")


def check_install(build):
    with tempfile.TemporaryDirectory(prefix="zv-install.") as root:
        env = dict(os.environ, DESTDIR=root)
        status, out, err = run(build, ["cmake", "--install", build], env=env)
        expect(status == 0, "install", out, err)
        installed = {os.path.relpath(os.path.join(top, name), root)
                     for top, _, names in os.walk(root) for name in names}
        page = "usr/local/share/man/man1/zarvo-qeagent.1"
        expect(page in installed, "the manual page is installed", sorted(installed))
        status, out, err = run(root, ["man", "-l", "-P", "cat", page], env=dict(os.environ, MANWIDTH="80"))
        expect(status == 0 and "zarvo-qeagent" in out and "COM_ZARVO_MONITOR" in out and "EXIT STATUS" in out,
               "the manual page reads", status, out[:2000], err)
        expect(not err.strip(), "man has no complaint about the page", err)


def main(argv):
    source, build = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    failed = 0
    for name, check, where in (("scripts", check_scripts, source), ("bench runs", check_bench_runs_all, source),
                               ("dependency table", check_deps_table, source),
                               ("headers alone", check_headers_alone, source),
                               ("setup", check_setup, source),
                               ("plain configure", check_plain_configure, source),
                               ("install", check_install, build)):
        try:
            check(where)
            print("ok: " + name)
        except (Failure, subprocess.TimeoutExpired) as e:
            print("FAILED: %s: %s" % (name, e))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
