"""The container jobs rehearsed in a pure Debian 12: the image's packages
alone (debootstrap's minbase with git, curl and ca-certificates), the
checkout owned by the runner's user (uid 1001) and the steps run as root,
each job's own `run:` steps read from its workflow. `.ci/run` runs there
with VORPEL_CI_CHEAPEST=1, so each stage installs what it needs and starts
every tool it uses on its cheapest part (stages.py); the emulated stages
are the exception, as a chroot cannot make the user namespace of a private
binfmt_misc.

What the rehearsal takes from this machine is the network's, not the
project's: the CA files of /usr/local/share/ca-certificates and the
variables that name them or a proxy; and zig's cache of its builds,
which changes no result. It rehearses the checkout's HEAD."""
import concurrent.futures
import os
import shutil
import subprocess
import tempfile

from . import stages, steps
from .table import ROOT

SUITE, MIRROR = "bookworm", "http://deb.debian.org/debian"
# What the jobs' image holds beyond minbase that a step could use.
IMAGE_PACKAGES = ("git", "curl", "ca-certificates")
# The image's package sources, and its dpkg setting (Debian's images
# unpack without fsync).
SOURCES = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
DPKG_SPEEDUP = "force-unsafe-io\n"
RUNNER_UID = 1001
WORKSPACE = "/__w/vorpel/vorpel"
# The jobs rehearsed by default: the whole local CI, and the release,
# whose dist stage starts from the image alone. release-files runs the
# stages of both, then packs the emulated stages' builds, which the
# rehearsal does not make.
JOBS = ("local-ci", "release")
# The machine's network settings that a step inside passes on.
NETWORK = ("NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "http_proxy", "https_proxy", "no_proxy",
           "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
# The roots and their caches, outside the checkout, which tools walk:
# a root holds this machine's /dev and /sys while its job runs.
HOME = os.environ.get("VORPEL_CONTAINER_HOME", "/var/tmp/vorpel-container")
BASE = os.path.join(HOME, "debian12")
DOWNLOADS = os.path.join(HOME, "debootstrap")
# Shared with this machine, by path inside: zig's cache, which zig keeps
# safe for builds side by side (a parallel build is many of them).
CACHES = {"/root/.cache/zig": os.environ.get("ZIG_GLOBAL_CACHE_DIR") or
          os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zig")}


def job_steps(job):
    """The `run:` steps after the job's checkout, each as (name, command)."""
    from .checks import workflows
    index = workflows.checkout_index(job)
    if index is None:
        raise steps.Failed("the container job has no checkout step")
    return [(step.get("name") or step["run"], step["run"]) for step in workflows.steps_of(job)[index + 1:]
            if "run" in step]


def container_jobs(root=ROOT):
    """Every container job of the workflows, by name."""
    from .checks import workflows
    return {name: job for workflow in workflows.load_workflows(root).values()
            for name, job in workflows.jobs(workflow) if "container" in job}


def make_base(folder):
    """debootstrap's minbase with the image's packages, once; a copy of it
    is each job's root."""
    if os.path.exists(os.path.join(folder, "etc", "debian_version")):
        return
    steps.need("debootstrap")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(DOWNLOADS, exist_ok=True)
    steps.run(["debootstrap", "--variant=minbase", f"--include={','.join(IMAGE_PACKAGES)}",
               f"--cache-dir={DOWNLOADS}", SUITE, folder + ".new",
               MIRROR], quiet=True)
    os.rename(folder + ".new", folder)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def set_up(root):
    """The image's settings and the machine's network trust in ROOT, the
    checkout in its workspace, owned by the runner's user."""
    if os.path.exists(os.path.join(root, "etc/apt/sources.list")):
        os.remove(os.path.join(root, "etc/apt/sources.list"))
    write(os.path.join(root, "etc/apt/sources.list.d/debian.sources"), SOURCES)
    write(os.path.join(root, "etc/dpkg/dpkg.cfg.d/docker-apt-speedup"), DPKG_SPEEDUP)
    shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
    local_cas = "/usr/local/share/ca-certificates"
    if os.path.isdir(local_cas) and os.listdir(local_cas):
        shutil.copytree(local_cas, os.path.join(root, local_cas.lstrip("/")), dirs_exist_ok=True)
        steps.run(["chroot", root, "update-ca-certificates"], quiet=True)
    workspace = os.path.join(root, WORKSPACE.lstrip("/"))
    os.makedirs(os.path.dirname(workspace), exist_ok=True)
    # HEAD as the runner checks it out, sharing no file with this checkout.
    # The clone goes through upload-pack, which takes safe.directory from
    # the global configuration alone: in a container job this checkout
    # belongs to another user, and is trusted as a workspace, not as .git.
    with tempfile.NamedTemporaryFile("w", suffix=".gitconfig") as trust:
        trust.write("[safe]\n\tdirectory = *\n")
        trust.flush()
        steps.run(["git", "clone", "-q", "--no-local", ROOT, workspace], quiet=True,
                  env={"GIT_CONFIG_GLOBAL": trust.name})
    steps.run(["chown", "-R", f"{RUNNER_UID}:{RUNNER_UID}", os.path.dirname(workspace)])


class Mounts:
    """/proc, /sys, /dev and the shared cache mounted into ROOT while the
    steps run; all taken down after, whatever happened."""

    def __init__(self, root):
        self.root, self.done = root, []

    def __enter__(self):
        binds = [("/proc", "proc", ["-t", "proc", "proc"]), ("/sys", "sys", ["--rbind", "/sys"]),
                 ("/dev", "dev", ["--rbind", "/dev"])]
        binds += [(inside, inside.lstrip("/"), ["--bind", outside]) for inside, outside in CACHES.items()]
        for inside, relative, how in binds:
            target = os.path.join(self.root, relative)
            os.makedirs(target, exist_ok=True)
            if inside in CACHES:
                os.makedirs(CACHES[inside], exist_ok=True)
            steps.run(["mount", *how, target])
            self.done.append(target)
            if "--rbind" in how:
                # Taking it down must not reach this machine's own mounts.
                steps.run(["mount", "--make-rslave", target])
        return self

    def __exit__(self, *_):
        for target in reversed(self.done):
            subprocess.run(["umount", "-R", "-l", target], check=False)


def mounted_under(root):
    prefix = os.path.realpath(root) + "/"
    with open("/proc/self/mounts") as mounts:
        return [line.split()[1] for line in mounts if line.split()[1].startswith(prefix)]


def remove_root(root):
    """Removes a job's root, never through a mount that is still up (its
    /dev is this machine's)."""
    subprocess.run(["umount", "-R", "-l", root], capture_output=True, check=False)
    for target in mounted_under(root):
        subprocess.run(["umount", "-R", "-l", target], capture_output=True, check=False)
    left = mounted_under(root)
    if left:
        raise steps.Failed(f"{root}: still mounted there: {', '.join(left)}; not removed")
    shutil.rmtree(root, ignore_errors=True)


def environment():
    """A container step's environment: the image's, the runner's
    variables that the steps read, and the machine's network settings."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
           "CI": "true", "GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": WORKSPACE, stages.CHEAPEST: "1",
           "LANG": "C.UTF-8"}
    env.update({name: os.environ[name] for name in NETWORK if name in os.environ})
    return env


def run_job(name, job, root, log):
    """Each of the job's steps as the runner runs a container job's: sh -e
    in the workspace, as root, its output into LOG. A failed step ends the
    job; gives None, or what failed."""
    with open(log, "w") as output:
        for label, command in job_steps(job):
            output.write(f"[{name}] step {label!r}\n")
            output.flush()
            done = subprocess.run(["chroot", root, "sh", "-e", "-c", f"cd {WORKSPACE} && {command}"],
                                  env=environment(), stdout=output, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                return f"job {name}: step {label!r} failed (exit code {done.returncode})"
    return None


def rehearse(names=JOBS):
    """The container jobs NAMES, each in a fresh copy of the pure Debian
    12 root, HOME/JOB, side by side."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise steps.Failed("the container rehearsal makes a root file system and mounts in it: run it as root")
    make_base(BASE)
    jobs = container_jobs()
    unknown = [name for name in names if name not in jobs]
    if unknown:
        raise steps.Failed(f"{', '.join(unknown)}: no container job of the workflows (they have: {', '.join(jobs)})")

    def one(name):
        root = os.path.join(HOME, name)
        remove_root(root)
        steps.run(["cp", "-a", BASE, root])
        set_up(root)
        with Mounts(root):
            return run_job(name, jobs[name], root, os.path.join(HOME, f"{name}.log"))
    steps.log(f"the container jobs {', '.join(names)}, side by side; their logs "
              f"({', '.join(os.path.join(HOME, name + '.log') for name in names)}) follow when all have ended")
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        failures = dict(zip(names, pool.map(one, names)))
    for name in names:
        steps.log(f"== the container job {name}: {failures[name] or 'passed'}")
        with open(os.path.join(HOME, f"{name}.log"), errors="replace") as log:
            print(log.read(), end="", flush=True)
    failed = [failure for failure in failures.values() if failure]
    if failed:
        raise steps.Failed("; ".join(failed))
    steps.log(f"the container jobs {', '.join(names)} passed")


def main(argv):
    """rehearse-container [JOB...]"""
    try:
        rehearse(argv or JOBS)
    except steps.Failed as failure:
        steps.log(f"rehearse-container: FAILED: {failure}")
        return 1
    return 0
