"""What users get from a build: the installed tree, the manual page, a CMake consumer of
find_package(vorpel), and the Debian package (contents, lintian, install, removal)."""
import glob
import os
import subprocess
import tempfile

from .. import steps
from ..channels.archive import check_consumer, install_tree_lacks
from ..table import ROOT

NEEDS = ("man=man-db", "groff=groff-base", "lintian", "dpkg-shlibdeps=dpkg-dev", "cpack=cmake")
IN_PACKAGE = ("./usr/bin/vorpel", "./usr/share/man/man1/vorpel.1.gz",
              "./usr/lib/cmake/vorpel/vorpelConfig.cmake")
INSTALLED = ("/usr/bin/vorpel", "/usr/share/man/man1/vorpel.1.gz")
ZANDLE_LINE = "MOCK_ZANDLE_UP:mock-zandle"


def check_manual_page(path):
    """Renders a manual page with every groff warning on; any warning fails."""
    done = subprocess.run(["man", "--warnings=all", "-l", path],
                          env={**os.environ, "MANWIDTH": "80"},
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise steps.Failed(f"man -l {path} failed: {done.stderr.strip()}")
    if done.stderr.strip():
        raise steps.Failed(f"man -l {path} warns: {done.stderr.strip()}")


def expect_zandle_line(vorpel):
    done = subprocess.run([vorpel, "--mode", "zandle"], capture_output=True, text=True)
    if done.returncode != 0:
        raise steps.Failed(f"{vorpel} --mode zandle failed (exit code {done.returncode})")
    if done.stdout.strip() != ZANDLE_LINE:
        raise steps.Failed(f"{vorpel} --mode zandle printed {done.stdout.strip()!r}, "
                           f"not {ZANDLE_LINE}")


def check_groff():
    steps.log("== groff -man -ww -z doc/vorpel.1")
    done = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(ROOT, "doc", "vorpel.1")],
                          capture_output=True, text=True)
    warnings = (done.stdout + done.stderr).strip()
    if done.returncode != 0 or warnings:
        raise steps.Failed("groff warns on doc/vorpel.1: "
                           f"{warnings or f'exit code {done.returncode}'}")
    check_manual_page(os.path.join(ROOT, "doc", "vorpel.1"))


def check_staged(build, work):
    steps.log("== install into a staging prefix")
    stage = os.path.join(work, "stage")
    steps.run(["cmake", "--install", build, "--prefix", stage], quiet=True)
    lacks = install_tree_lacks(stage, "vorpel")
    if lacks:
        raise steps.Failed(f"the staging prefix lacks: {', '.join(lacks)}")
    expect_zandle_line(os.path.join(stage, "bin", "vorpel"))
    check_manual_page(os.path.join(stage, "share", "man", "man1", "vorpel.1.gz"))
    steps.log("== consumer against the staging prefix")
    check_consumer(os.path.join(work, "consumer-stage"), stage, True)


def make_package(build):
    steps.log("== cpack -G DEB")
    for old in glob.glob(os.path.join(build, "vorpel_*.deb")):
        os.remove(old)
    steps.run(["cpack", "-G", "DEB"], cwd=build, quiet=True)
    debs = glob.glob(os.path.join(build, "vorpel_*.deb"))
    if len(debs) != 1:
        raise steps.Failed(f"cpack made no single vorpel_*.deb in {build} ({len(debs)} of them)")
    deb = debs[0]
    print(deb, flush=True)
    steps.run(["dpkg-deb", "--info", deb])
    contents = [line.split()[-1]
                for line in steps.run(["dpkg-deb", "-c", deb], capture=True).splitlines() if line]
    absent = [path for path in IN_PACKAGE if path not in contents]
    if absent:
        raise steps.Failed(f"the package {os.path.basename(deb)} lacks {', '.join(absent)}")
    return deb


def check_lintian(deb):
    steps.log("== lintian")
    done = subprocess.run(["lintian", deb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    tags = [line for line in done.stdout.splitlines()
            if not line.startswith("running with root privileges")]
    print("\n".join(tags) or "(no tags)", flush=True)
    errors = [line for line in tags if line.startswith("E:")]
    if errors:
        raise steps.Failed(f"lintian reports errors on {os.path.basename(deb)}: "
                           f"{'; '.join(errors)}")


def check_installed(work):
    listed = steps.run(["dpkg", "-L", "vorpel"], capture=True).splitlines()
    absent = [path for path in INSTALLED if path not in listed]
    if absent:
        raise steps.Failed(f"dpkg -L vorpel lacks {', '.join(absent)}")
    expect_zandle_line("/usr/bin/vorpel")
    found = steps.run(["man", "-w", "vorpel"], capture=True).strip()
    if found != "/usr/share/man/man1/vorpel.1.gz":
        raise steps.Failed(f"man -w vorpel finds {found!r}, not the package's page")
    check_manual_page("/usr/share/man/man1/vorpel.1.gz")
    steps.log("== consumer against the installed package")
    check_consumer(os.path.join(work, "consumer-system"), None, True)


def stage(build=None):
    build = os.path.realpath(build or os.path.join(ROOT, "build", "ci"))
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        raise steps.Failed(f"{build} is not a configured build directory")
    steps.need(*NEEDS)
    steps.log(f"== build {build}")
    steps.without_progress(["cmake", "--build", build])
    check_groff()
    with tempfile.TemporaryDirectory() as work:
        check_staged(build, work)
        deb = make_package(build)
        check_lintian(deb)
        steps.log("== dpkg -i")
        with steps.apt_locked("dpkg -i"):
            steps.run(["dpkg", "-i", deb], quiet=True)
        try:
            check_installed(work)
        finally:
            steps.log("== dpkg -r")
            with steps.apt_locked("dpkg -r"):
                steps.run(["dpkg", "-r", "vorpel"], quiet=True)
        if os.path.exists("/usr/bin/vorpel"):
            raise steps.Failed("dpkg -r vorpel left /usr/bin/vorpel")
    steps.log("package check: all checks passed")
