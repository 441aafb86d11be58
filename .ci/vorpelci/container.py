"""The container jobs rehearsed in a pure Debian 12: debootstrap's minbase with the image's
packages, the checkout owned by the runner's user and each job's own `run:` steps run as root,
each stage on its cheapest part."""
import concurrent.futures
import contextlib
import os
import re
import shlex
import shutil
import subprocess
import tempfile

from . import stages, steps, table
from .table import ROOT

SUITE, MIRROR = "bookworm", "http://deb.debian.org/debian"
# What the jobs' image holds beyond minbase.
IMAGE_PACKAGES = ("git", "curl", "ca-certificates")
# The image's package sources and its dpkg setting (Debian's images unpack without fsync).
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
# The whole local CI, and the release, whose dist stage starts from the image alone.
# release-files runs the stages of both, then packs the emulated stages' builds, which the
# rehearsal does not make.
JOBS = ("local-ci", "release")
# What a root takes from this machine is the network's, not the project's: these settings, the
# CA files they name, and zig's cache, which changes no result.
NETWORK = ("NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "http_proxy", "https_proxy", "no_proxy",
           "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
# Outside the checkout, which tools walk: a root holds this machine's /dev and /sys while its
# job runs. BASE is the pure root that every job root is a copy of; RUNS holds each
# rehearsal's folder.
HOME = os.environ.get("VORPEL_CONTAINER_HOME", "/var/tmp/vorpel-container")
BASE = os.path.join(HOME, "debian12")
RUNS = os.path.join(HOME, "runs")
# Shared by path inside: zig keeps its cache safe for builds side by side.
CACHES = {"/root/.cache/zig": os.environ.get("ZIG_GLOBAL_CACHE_DIR") or
          os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                       "zig")}


def job_steps(job):
    """The `run:` steps after the job's checkout, each as (name, command)."""
    from . import workflow_files as workflows
    index = workflows.checkout_index(job)
    if index is None:
        raise steps.Failed("the container job has no checkout step")
    return [(step.get("name") or step["run"], step["run"])
            for step in workflows.steps_of(job)[index + 1:] if "run" in step]


def container_jobs(root=ROOT):
    """Every container job of the workflows, by name."""
    from . import workflow_files as workflows
    return {name: job for workflow in workflows.load_workflows(root).values()
            for name, job in workflows.jobs(workflow) if "container" in job}


def make_base(folder, run):
    """Makes FOLDER, minbase with the image's packages, in RUN (this rehearsal's), unless it is
    there; when another rehearsal's came first, that one is used."""
    if os.path.exists(os.path.join(folder, "etc", "debian_version")):
        return
    steps.need("debootstrap")
    made = os.path.join(run, "debian12")
    steps.run(["debootstrap", "--variant=minbase", f"--include={','.join(IMAGE_PACKAGES)}", SUITE,
               made, MIRROR], quiet=True)
    # Shared by every rehearsal on the machine: it appears whole, by one rename, or not at all.
    try:
        os.rename(made, folder)
    except OSError as error:
        if not os.path.exists(os.path.join(folder, "etc", "debian_version")):
            raise steps.Failed(f"{folder}: not a whole Debian root, and the new one cannot "
                               f"replace it: {error}")
        steps.log(f"another rehearsal made {folder} first: that one is used")
        remove_root(made)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def in_root(root, command):
    """Runs COMMAND (a list) in ROOT, showing its output when it fails."""
    # Not this machine's environment: it names folders (TMPDIR) that the root may lack.
    done = subprocess.run(["chroot", root, *command], env=root_environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-6000:], end="", flush=True)
        raise steps.Failed(f"chroot {root} {' '.join(command)}: exit code {done.returncode}")


def set_up(root):
    """ROOT as the job's image, with this machine's CA files and HEAD owned by the runner."""
    if os.path.exists(os.path.join(root, "etc/apt/sources.list")):
        os.remove(os.path.join(root, "etc/apt/sources.list"))
    write(os.path.join(root, "etc/apt/sources.list.d/debian.sources"), SOURCES)
    write(os.path.join(root, "etc/dpkg/dpkg.cfg.d/docker-apt-speedup"), DPKG_SPEEDUP)
    shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
    local_cas = "/usr/local/share/ca-certificates"
    if os.path.isdir(local_cas) and os.listdir(local_cas):
        shutil.copytree(local_cas, os.path.join(root, local_cas.lstrip("/")), dirs_exist_ok=True)
        in_root(root, ["update-ca-certificates"])
    workspace = os.path.join(root, WORKSPACE.lstrip("/"))
    os.makedirs(os.path.dirname(workspace), exist_ok=True)
    # HEAD as the runner checks it out, sharing no file with this checkout. The clone goes
    # through upload-pack, which takes safe.directory from the global configuration alone: the
    # checkout is another user's, trusted as a workspace, not as .git.
    with tempfile.NamedTemporaryFile("w", suffix=".gitconfig") as trust:
        trust.write("[safe]\n\tdirectory = *\n")
        trust.flush()
        steps.run(["git", "clone", "-q", "--no-local", ROOT, workspace], quiet=True,
                  env={"GIT_CONFIG_GLOBAL": trust.name})
    steps.run(["chown", "-R", f"{RUNNER_UID}:{RUNNER_UID}", os.path.dirname(workspace)])


class Mounts:
    """/proc, /sys, /dev and the shared caches mounted into ROOT; all taken down on leaving."""

    def __init__(self, root):
        self.root, self.done = root, []

    def __enter__(self):
        binds = [("/proc", "proc", ["-t", "proc", "proc"]), ("/sys", "sys", ["--rbind", "/sys"]),
                 ("/dev", "dev", ["--rbind", "/dev"])]
        binds += [(inside, inside.lstrip("/"), ["--bind", outside])
                  for inside, outside in CACHES.items()]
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
    """Removes a job's root, never through a mount still up there (its /dev is this machine's).
    Raises Failed, removing nothing, when one stays up."""
    subprocess.run(["umount", "-R", "-l", root], capture_output=True, check=False)
    for target in mounted_under(root):
        subprocess.run(["umount", "-R", "-l", target], capture_output=True, check=False)
    left = mounted_under(root)
    if left:
        raise steps.Failed(f"{root}: still mounted there: {', '.join(left)}; not removed")
    shutil.rmtree(root, ignore_errors=True)


def root_environment():
    """The environment of every command in a root: the image's, and the network settings."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "LANG": "C.UTF-8"}
    env.update({name: os.environ[name] for name in NETWORK if name in os.environ})
    return env


def environment():
    """A job step's environment: the root's and the runner's variables that the steps read."""
    return {**root_environment(), "CI": "true", "GITHUB_ACTIONS": "true",
            "GITHUB_WORKSPACE": WORKSPACE, stages.CHEAPEST: "1"}


def run_job(name, job, root, log, held=()):
    """Runs the job's steps as the runner does (sh -e in the workspace, as root) into LOG, each
    holding the files HELD open, up to the first that fails; gives None, or what failed."""
    with open(log, "w") as output:
        for label, command in job_steps(job):
            output.write(f"[{name}] step {label!r}\n")
            output.flush()
            done = subprocess.run(["chroot", root, "sh", "-e", "-c",
                                   f"cd {WORKSPACE} && {command}"],
                                  env=environment(), stdout=output, stderr=subprocess.STDOUT,
                                  pass_fds=[file.fileno() for file in held])
            if done.returncode != 0:
                return f"job {name}: step {label!r} failed (exit code {done.returncode})"
    return None


@contextlib.contextmanager
def own_folder():
    """This rehearsal's folder under RUNS and its lock, held until it ends.
    The job steps hold the lock too: a rehearsal whose process was killed runs while they do."""
    import fcntl
    os.makedirs(RUNS, exist_ok=True)
    remove_ended()
    folder = tempfile.mkdtemp(dir=RUNS, prefix=f"run-{os.getpid()}-")
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "lock.new"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Named "lock" once held, so that no other rehearsal finds it free.
        os.rename(os.path.join(folder, "lock.new"), os.path.join(folder, "lock"))
        yield folder, lock


def remove_ended():
    """Removes the folder of every rehearsal that has ended: one whose lock is free."""
    import fcntl
    for name in sorted(os.listdir(RUNS)):
        folder = os.path.join(RUNS, name)
        try:
            lock = open(os.path.join(folder, "lock"))
        except OSError:
            continue  # one still starting has no lock yet
        with lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            failure = steps.failure_of(lambda: remove_root(folder))
            if failure:
                steps.log(f"an ended rehearsal's folder is left: {failure}")


def rehearse(names=JOBS):
    """Runs the container jobs NAMES side by side, each in a fresh copy of the pure root."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise steps.Failed("the container rehearsal makes a root file system and mounts in it: "
                           "run it as root")
    jobs = container_jobs()
    unknown = [name for name in names if name not in jobs]
    if unknown:
        raise steps.Failed(f"{', '.join(unknown)}: no container job of the workflows "
                           f"(they have: {', '.join(jobs)})")
    with own_folder() as (run, lock):
        make_base(BASE, run)

        def one(name):
            root = os.path.join(run, name)
            steps.run(["cp", "-a", BASE, root])
            set_up(root)
            with Mounts(root):
                return run_job(name, jobs[name], root, os.path.join(run, f"{name}.log"),
                               held=[lock])
        steps.log(f"the container jobs {', '.join(names)}, side by side, in {run}; their logs "
                  f"({', '.join(name + '.log' for name in names)} there) follow when all have "
                  "ended")
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            failures = dict(zip(names, pool.map(one, names)))
        for name in names:
            steps.log(f"== the container job {name}: {failures[name] or 'passed'}")
            with open(os.path.join(run, f"{name}.log"), errors="replace") as log:
                text = log.read()
            print(without_stage_tables(text), end="", flush=True)
            print(stage_table(name, stage_results(text, stages_of(jobs[name]))), flush=True)
        failed = [failure for failure in failures.values() if failure]
        if failed:
            raise steps.Failed(f"{'; '.join(failed)} (its root is kept in {run} until the next "
                               "rehearsal)")
        for name in names:
            remove_root(os.path.join(run, name))
    steps.log(f"the container jobs {', '.join(names)} passed")


# --- the stages of a job, as its log tells them ---

# .ci/run's lines as a stage starts and ends, and its table of stages.
STAGE_STARTS = re.compile(r"^\[[0-9:]+\] == stage: (\S+)$")
STAGE_ENDS = re.compile(r"^\[[0-9:]+\] == stage: (\S+) (.+) in ([0-9]+) s$")
TABLE_HEADER = re.compile(r"^stage +duration +result *$")
TABLE_END = re.compile(r"^total +")


def stages_of(job):
    """The stages that the job's steps ask .ci/run for, in their order."""
    asked = []
    for _, command in job_steps(job):
        words = shlex.split(command)
        for at, word in enumerate(words):
            if word.endswith(".ci/run"):
                named = []
                for argument in words[at + 1:]:
                    if argument in ("&&", "||", ";", "|"):
                        break
                    named.append(argument)
                asked += [name for name in named or stages.STAGES if name not in asked]
    return asked


def stage_results(log, asked):
    """(stage, seconds or None, result) of each ASKED stage, from the job's LOG.
    A stage that passed saying it is not run or not rehearsed, or never started, is "not run"."""
    started, ended, said = set(), {}, {}
    current = None
    for line in log.splitlines():
        end, start = STAGE_ENDS.match(line), STAGE_STARTS.match(line)
        if end:
            ended[end.group(1)], current = (int(end.group(3)), end.group(2)), None
        elif start:
            current = start.group(1)
            started.add(current)
        elif current:
            skipped = re.match(rf"^\[[0-9:]+\] {re.escape(current)}: "
                               r"(.*\bnot (?:run|rehearsed)\b.*)$", line)
            if skipped:
                said.setdefault(current, skipped.group(1))
    results = []
    for name in asked:
        if name in ended:
            seconds, result = ended[name]
            if result.startswith("not run"):
                results.append((name, None, result))
            elif result == "passed" and name in said:
                results.append((name, None, f"not run: {said[name]}"))
            else:
                results.append((name, seconds, result))
        elif name in started:
            results.append((name, None, "FAILED: started and never ended"))
        else:
            results.append((name, None, "not run"))
    return results


def stage_table(job, results):
    """A job's table of stages, in place of its own, which knows no stage that did not run."""
    lines = [f"\n{'job ' + job:<16} {'duration':>8}   result"]
    lines += [f"{name:<16} {'-' if seconds is None else f'{seconds} s':>8}   {result}"
              for name, seconds, result in results]
    return "\n".join(lines)


def without_stage_tables(log):
    """The job's log without .ci/run's own tables of stages."""
    kept, inside = [], False
    for line in log.splitlines(keepends=True):
        if TABLE_HEADER.match(line):
            inside = True
        elif inside and TABLE_END.match(line):
            inside = False
        elif not inside:
            kept.append(line)
    return "".join(kept)


# --- each stage's cheapest part, as the rehearsal runs it ---
# Each installs what its whole stage needs the way the stage does, and starts every tool that
# the stage uses on as little work as starts it. A stage not named runs whole.

def cheapest_asan():
    """The sanitizers' runtimes linked and started by one test."""
    from . import reliability
    steps.need(*reliability.NEEDS)
    folder = reliability.configure_and_build("asan", ["vorpel", "outcome_text_test"])
    steps.run([os.path.join(folder, "adapters", "mock", "tests", "outcome_text_test"),
               "--gtest_brief=1"],
              env={"ASAN_OPTIONS": "exitcode=86:detect_leaks=1",
                   "UBSAN_OPTIONS": "exitcode=86:halt_on_error=1"})


def cheapest_dist():
    """Every target's release files built, checked and installed as an archive, by pip and npm."""
    # Left out: the managers' matrix and the crates' installs, whose tools install as the
    # build's do (tools.py's pins, Debian's cargo), and the second build, the same build again.
    from . import build_release
    from .channels import archive, npm, pip
    from .checks import installs, release
    manifest = build_release.build(table.targets())
    release.check(manifest)
    installs.check(manifest, {"archive": archive.check_installs, "pip": pip.check_installs,
                              "npm": npm.check_npm_installs})


def zig_program(preset):
    """Builds the program alone of a preset that zig builds; gives its path."""
    from . import ports, tools
    steps.need(*ports.NEEDS)
    tools.zig()
    folder = ports.build_folder(preset)
    steps.run(["cmake", "--preset", preset, "-B", folder], quiet=True)
    steps.without_progress(["cmake", "--build", folder, "--target", "vorpel"])
    return os.path.join(folder, "adapters", "mock", "vorpel")


def cheapest_ports():
    """zig's build of one program whose suite runs nowhere here, and its header read."""
    from . import program
    for row in table.targets(run="none")[:1]:
        facts = program.facts(zig_program(row["suite"]["preset"]))
        if facts.npm != (row["npm"]["os"], row["npm"]["cpu"]):
            raise steps.Failed(f"{row['target']}: its vorpel is {facts.format} {facts.arch}")


def not_in_a_chroot():
    raise steps.NotRun("not rehearsed: its emulator needs a user namespace of its own, which a "
                       "chroot cannot make")


def in_the_rehearsal():
    raise steps.NotRun("this is the rehearsal: it is not run again inside it")


def fuzz_briefly(**choice):
    from . import reliability
    reliability.fuzz(**choice, seconds=1)


def hosted_matrix():
    from . import hosted
    hosted.print_matrix()


CHEAPEST = {
    "asan": cheapest_asan,
    "fuzz": lambda: fuzz_briefly(targets=["fuzz_quote"]),
    "portable": lambda: fuzz_briefly(preset="fuzz-portable", targets=["fuzz_utf8"]),
    "dist": cheapest_dist,
    "wine": not_in_a_chroot,
    "qemu": not_in_a_chroot,
    "ports": cheapest_ports,
    "hosted": hosted_matrix,
    "musl": lambda: steps.run([zig_program("linux-musl"), "--mode", "zandle", "--id", "z1"]),
    "container": in_the_rehearsal,
}


def cheapest(stage):
    CHEAPEST[stage]()


def cheapest_plan(plan):
    """PLAN with each stage that CHEAPEST names running its cheapest part alone."""
    return tuple(stages.Stage(stage.name, (f"cheapest {stage.name}",)) if stage.name in CHEAPEST
                 else stage for stage in plan)
