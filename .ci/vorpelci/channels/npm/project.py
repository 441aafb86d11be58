"""What npm's own installs and the package managers' share: a project's package.json, and the
launcher judged by how it ends."""
import json
import os
import signal
import subprocess

from ... import steps
from .. import processes
from ..release_files import write


def package_json(folder, fields):
    write(os.path.join(folder, "package.json"), json.dumps(fields, indent=2) + "\n")


def launcher_ends(link, project, env):
    """The launcher ends as the program does: its exit code, and death by the signal that it was
    sent, passed on to the program. LINK: its path, or the command that starts it on a runtime."""
    start = [link] if isinstance(link, str) else list(link)
    done = subprocess.run([*start, "--mode", "dummy"], cwd=project, env=env, capture_output=True,
                          text=True, timeout=processes.TIMEOUT)
    if done.returncode != 2 or "--id required" not in done.stderr:
        raise steps.Failed(f"the launcher without --id: exit {done.returncode}, {done.stderr!r}; "
                           "wanted 2 and the program's --id required")
    print(f"  the launcher, --mode dummy without --id: exit 2, {done.stderr.strip()!r}", flush=True)
    process = processes.start_harness([*start, "--mode", "dummy", "--id", "d1", "--heartbeat-ms",
                                       "50", "--orvel", "true"])
    programs = processes.children_of(process.pid)
    process.send_signal(signal.SIGTERM)
    code = process.wait(timeout=processes.TIMEOUT)
    # Judged while its output is still read: a program left running ends at its next tick once
    # nobody reads it. (Node with no listener dies by SIGTERM too, leaving the program running.)
    left = [pid for pid in programs if processes.running(pid)]
    process.stdout.close()
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    # None: what was started is the program itself (a shim that execs it).
    if len(programs) > 1:
        raise steps.Failed(f"the launcher ran {len(programs)} processes ({programs}), not its "
                           "program alone")
    if left:
        raise steps.Failed(f"the launcher, sent SIGTERM, ended ({code}) while process {left[0]}, "
                           "which it started, ran on: it did not pass SIGTERM on")
    if code != -signal.SIGTERM:
        raise steps.Failed(f"the launcher, sent SIGTERM, ended with {code}, not by SIGTERM")
    print("  the launcher, sent SIGTERM: it passed it on, its program ended, and it died by "
          "SIGTERM", flush=True)
