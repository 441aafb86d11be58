#!/usr/bin/env python3
"""The pieces of .ci/check-channels.sh that are easier in Python.

    check_channels.py serve LOG                  a registry on loopback that records every request
    check_channels.py block PROJECT PART         a block of the docs, marked <!-- check-channels: PROJECT PART -->
    check_channels.py merge-json FRAGMENT FILE   adds a JSON object's fields to the one in FILE
    check_channels.py program PATH OS CPU        the program's header is that npm os and cpu's
    check_channels.py pip-tags OS CPU            the platform tags that pip gives such a system, best first
    check_channels.py picked REPORT              the wheel that a pip --report chose
    check_channels.py python-m PYTHON PROGRAM WORK   python -m vorpel is the program itself

The documented lines sit in fenced blocks of README.md and doc/packaging.md,
each after a marker line; a block that both files hold must be the same in
both, so that the check runs what either tells a reader.
"""
import http.server
import json
import os
import re
import select
import signal
import subprocess
import sys

import release

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ("README.md", "doc/packaging.md")
TIMEOUT = 10


def serve(log_path):
    """Answers 404 to everything, after writing METHOD PATH to the log;
    prints the port it listens on."""
    class Recorder(http.server.BaseHTTPRequestHandler):
        def record(self):
            with open(log_path, "a") as log:
                log.write(f"{self.command} {self.path}\n")
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = record

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def doc_blocks(path):
    """{(project, part): text} of the marked blocks of one doc."""
    with open(os.path.join(ROOT, path)) as doc:
        text = doc.read()
    # A block in a list item is indented: the marker's indent is taken off.
    pattern = re.compile(r"^( *)<!-- check-channels: (\S+) (\S+) -->\n\1```[a-z]*\n(.*?)^\1```$", re.M | re.S)
    return {(project, part): re.sub(f"^{indent}", "", block, flags=re.M)
            for indent, project, part, block in pattern.findall(text)}


def block(project, part):
    found = {path: doc_blocks(path).get((project, part)) for path in DOCS}
    texts = {text for text in found.values() if text is not None}
    if not texts:
        sys.exit(f"no block marked '{project} {part}' in {' or '.join(DOCS)}")
    if len(texts) > 1:
        sys.exit(f"the block '{project} {part}' differs between {' and '.join(DOCS)}")
    sys.stdout.write(texts.pop())


def merge_json(fragment_path, path):
    with open(fragment_path) as fragment, open(path) as whole:
        merged = {**json.load(whole), **json.load(fragment)}
    with open(path, "w") as whole:
        json.dump(merged, whole, indent=2)
        whole.write("\n")


FORMAT_NAMES = {"linux": "ELF", "win32": "PE", "darwin": "Mach-O"}


def program(path, npm_os, npm_cpu):
    """The program's header, as llvm-readobj reads it, is that npm os and cpu's."""
    kind, arch, _ = release.program_facts(path)
    found = (release.NPM_OS.get(kind), release.NPM_CPU.get(arch))
    print(f"{os.path.basename(path)}: {FORMAT_NAMES.get(found[0], 'unknown format')} {found[1] or 'unknown machine'}")
    if found != (npm_os, npm_cpu):
        sys.exit(f"{path} is not a program for {npm_os} {npm_cpu}")


def pip_tags(npm_os, npm_cpu):
    """What pip gives a current system of that kind, best first."""
    if npm_os == "linux":
        tags = release.glibc_tags({"x64": "x86_64", "arm64": "aarch64"}[npm_cpu])
    elif npm_os == "win32":
        tags = [{"x64": "win_amd64", "arm64": "win_arm64"}[npm_cpu]]
    elif npm_os == "darwin":
        arch = {"x64": "x86_64", "arm64": "arm64"}[npm_cpu]
        tags = [f"macosx_{major}_0_{arch}" for major in range(14, 10, -1)]
        tags += [f"macosx_10_{minor}_{arch}" for minor in range(16, 3, -1)] if arch == "x86_64" else []
    else:
        sys.exit(f"no pip platform tags for npm os {npm_os}")
    print("\n".join(tags))


def picked(report_path):
    with open(report_path) as report:
        print(json.load(report)["install"][0]["download_info"]["url"].rsplit("/", 1)[1])


# python -m vorpel: what it prints and exits with, given arguments and input.
PYTHON_M_CASES = [
    (["--mode", "zandle", "--id", "z1"], b"", 0, "MOCK_ZANDLE_UP:z1\n", ""),
    ([], b"", 2, "", "vorpel: --id required\n"),
    (["--mode", "dummy"], b"", 2, "", "vorpel --mode dummy: --id required\n"),
    (["--id", "a1", "--orvel", "false"], b"", 1, "", "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(1)))\n"),
    (["--mode", "echo"], b"hello\n", 0, "mock echo brief (6 history bytes)\n", ""),
]


def python_m(python, program_path, work):
    failures = []
    for args, stdin, code, out, err in PYTHON_M_CASES:
        result = subprocess.run([python, "-m", "vorpel", *args], input=stdin, capture_output=True, timeout=TIMEOUT)
        got = (result.returncode, result.stdout.decode(), result.stderr.decode())
        shown = " ".join(["python -m vorpel", *args]) + (f" <<< {stdin.decode().strip()}" if stdin else "")
        print(f"$ {shown}\n  exit {got[0]}, stdout {got[1]!r}, stderr {got[2]!r}")
        if got != (code, out, err):
            failures.append(f"{shown}: exit {got[0]}, {got[1]!r}, {got[2]!r}; wanted exit {code}, {out!r}, {err!r}")
    failures += harness(python, program_path, work)
    if failures:
        sys.exit("\n".join(failures))


def harness(python, program_path, work):
    """The harness through python -m vorpel is one process, the program
    itself, ended by one signal; its bind call finds the signals as a
    direct start leaves them. Returns the failures."""
    failures = []
    # The bind call's stand-in records the ignored signals it inherited.
    orvel = os.path.join(work, "orvel-sigign")
    with open(orvel, "w") as script:
        script.write('#!/bin/sh\ngrep "^SigIgn" /proc/$$/status >"$0.$PPID"\n')
    os.chmod(orvel, 0o755)
    args = ["--mode", "dummy", "--id", "d1", "--heartbeat-ms", "50", "--orvel", orvel]
    print(f"$ {program_path} {' '.join(args[:-2])} --orvel ORVEL   (directly, for the signals its bind call inherits)")
    direct = start_harness([program_path, *args])
    inherited_direct = read_file(f"{orvel}.{direct.pid}")
    stop(direct, signal.SIGKILL)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        print(f"$ python -m vorpel {' '.join(args[:-2])} --orvel ORVEL, then {sig.name}")
        harness_process = start_harness([python, "-m", "vorpel", *args])
        pid = harness_process.pid
        exe = os.path.realpath(f"/proc/{pid}/exe")
        children = [p for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == pid]
        inherited = read_file(f"{orvel}.{pid}")
        code = stop(harness_process, sig)
        print(f"  pid {pid}: {exe}, {len(children)} child processes, killed by {signal.Signals(-code).name}"
              if code < 0 else f"  pid {pid}: {exe}, exit {code}")
        if exe != os.path.realpath(program_path):
            failures.append(f"python -m vorpel --mode dummy: process {pid} is {exe}, not the program")
        if children:
            failures.append(f"python -m vorpel --mode dummy: process {pid} has children {children}")
        if code != -sig:
            failures.append(f"python -m vorpel --mode dummy: {sig.name} ended it with {code}, not the signal")
        if inherited is None:
            failures.append(f"python -m vorpel --mode dummy: process {pid} made no bind call itself")
        elif inherited != inherited_direct:
            failures.append(f"python -m vorpel --mode dummy: its bind call inherited {inherited.strip()}, "
                            f"a direct start's {inherited_direct.strip()}")
    return failures


def start_harness(command):
    """Starts a harness and reads its ready line and two ticks."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    wanted = ["DUMMY_HARNESS_READY:d1", "DUMMY_HARNESS_TICK:d1:0", "DUMMY_HARNESS_TICK:d1:1"]
    got = read_lines(process.stdout, len(wanted))
    if got != wanted:
        process.kill()
        sys.exit(f"{' '.join(command)}: printed {got}, not {wanted}")
    print("  " + ", ".join(got))
    return process


def read_lines(stream, count):
    data = b""
    while data.count(b"\n") < count:
        ready, _, _ = select.select([stream], [], [], TIMEOUT)
        chunk = os.read(stream.fileno(), 4096) if ready else b""
        if not chunk:
            break
        data += chunk
    return data.decode().splitlines()[:count]


def stop(process, sig):
    process.send_signal(sig)
    code = process.wait(timeout=TIMEOUT)
    process.stdout.close()
    return code


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def read_file(path):
    """The file's text, None when there is no such file."""
    try:
        with open(path) as data:
            return data.read()
    except FileNotFoundError:
        return None


def main():
    command, args = sys.argv[1], sys.argv[2:]
    commands = {"serve": serve, "block": block, "merge-json": merge_json, "program": program,
                "pip-tags": pip_tags, "picked": picked, "python-m": python_m}
    if command not in commands:
        sys.exit(__doc__)
    commands[command](*args)


if __name__ == "__main__":
    main()
