"""The harness started and the processes it leaves read, for every channel's install checks."""
import os
import select
import subprocess

from .. import steps

# Seconds that a harness, or a launcher around it, gets for each reply.
TIMEOUT = 10


def start_harness(command):
    """Starts a harness and reads its ready line and two ticks (the bind call has ended by the
    first tick)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    wanted = ["DUMMY_HARNESS_READY:d1", "DUMMY_HARNESS_TICK:d1:0", "DUMMY_HARNESS_TICK:d1:1"]
    got = read_lines(process.stdout, len(wanted))
    if got != wanted:
        process.kill()
        process.wait()
        raise steps.Failed(f"{' '.join(command)}: printed {got}, not {wanted}")
    print("  " + ", ".join(got), flush=True)
    return process


def read_lines(stream, count):
    """The first COUNT lines of STREAM, fewer when it ends or stays silent for TIMEOUT."""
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


def children_of(pid):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == pid]


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name; [] when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return []


def running(pid):
    """Whether the process PID is there and has not ended (a zombie has)."""
    fields = stat_fields(pid)
    return bool(fields) and fields[0] != "Z"


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else None
