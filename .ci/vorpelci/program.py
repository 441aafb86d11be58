"""What a program is, read from its own header by llvm-readobj (the one reader of headers),
and the one map of machine names. The checks hold release files against these facts, never
against the table that made them."""
import os
import platform
import re
import subprocess

# One machine by every name: llvm-readobj's Arch (the key), npm's cpu, the arch part of pip's
# platform tags on each system, qemu-user's name.
MACHINES = {
    "x86_64": {"npm": "x64", "pip": {"linux": "x86_64", "windows": "amd64", "macos": "x86_64"},
               "qemu": "x86_64"},
    "aarch64": {"npm": "arm64", "pip": {"linux": "aarch64", "windows": "arm64", "macos": "arm64"},
                "qemu": "aarch64"},
    "riscv64": {"npm": "riscv64", "pip": {"linux": "riscv64"}, "qemu": "riscv64"},
    "powerpc64le": {"npm": "ppc64", "pip": {"linux": "ppc64le"}, "qemu": "ppc64le"},
    "s390x": {"npm": "s390x", "pip": {"linux": "s390x"}, "qemu": "s390x"},
    # No target's, but pip must take no wheel there (32-bit Windows is pip's plain win32).
    "i386": {"npm": "ia32", "pip": {"linux": "i686", "windows": "x86"}, "qemu": "i386"},
}

# A header's format: the system its programs run on, and npm's name for it.
SYSTEMS = {"elf": {"system": "linux", "npm": "linux"},
           "pe": {"system": "windows", "npm": "win32"},
           "macho": {"system": "macos", "npm": "darwin"}}


def this_machine():
    """This machine's (system, machine) in the headers' names: SYSTEMS' system, MACHINES' key."""
    name = platform.system().lower()
    system = next((facts["system"] for facts in SYSTEMS.values()
                   if name in (facts["system"], facts["npm"])), name)
    found = platform.machine().lower()
    machine = next((arch for arch, names in MACHINES.items()
                    if found in (arch, names["npm"], *names["pip"].values())), found)
    return system, machine


def npm_platform_here():
    """npm's (os, cpu) of this machine."""
    system, machine = this_machine()
    npm_os = next(facts["npm"] for facts in SYSTEMS.values() if facts["system"] == system)
    return npm_os, MACHINES[machine]["npm"]


# What each system gives every program, so that a program may need it.
SYSTEM_LIBRARIES = {
    "elf": (),
    "pe": tuple(re.compile(pattern, re.I) for pattern in (
        r"(kernel32|msvcrt|ntdll|advapi32|user32|shell32|ws2_32|ucrtbase)\.dll",
        r"api-ms-win-[a-z0-9-]+\.dll")),
    "macho": (re.compile(re.escape("/usr/lib/libSystem.B.dylib")),),
}


class Facts:
    """A program's header: format (elf, pe or macho), arch (llvm-readobj's Arch), macos_minimum
    ((major, minor) of a Mach-O program, else None), needed (the shared libraries it names) and
    interpreter (whether an ELF program names a program interpreter)."""

    def __init__(self, format, arch, macos_minimum=None, needed=(), interpreter=False):
        self.format, self.arch, self.macos_minimum = format, arch, macos_minimum
        self.needed, self.interpreter = tuple(needed), interpreter

    def __repr__(self):
        return (f"Facts({self.format!r}, {self.arch!r}, {self.macos_minimum!r}, {self.needed!r}, "
                f"{self.interpreter!r})")

    @property
    def system(self):
        return SYSTEMS[self.format]["system"]

    @property
    def npm(self):
        """npm's (os, cpu) for this program, or None for a machine the map lacks."""
        machine = MACHINES.get(self.arch)
        return (SYSTEMS[self.format]["npm"], machine["npm"]) if machine else None

    @property
    def pip_arch(self):
        return MACHINES.get(self.arch, {}).get("pip", {}).get(self.system)

    def foreign_libraries(self):
        """What it needs beyond what its system gives every program."""
        extra = [name for name in self.needed
                 if not any(pattern.fullmatch(name) for pattern in SYSTEM_LIBRARIES[self.format])]
        return extra + (["a program interpreter"] if self.interpreter else [])


class NotAProgram(ValueError):
    pass


def readobj(path, *options):
    tool = os.environ.get("VORPEL_READOBJ", "llvm-readobj")
    done = subprocess.run([tool, *options, path], capture_output=True, text=True)
    if done.returncode != 0:
        raise NotAProgram(f"{path}: llvm-readobj cannot read it: {done.stderr.strip()}")
    return done.stdout


def parse(headers, versions=""):
    """Facts from llvm-readobj's --file-headers --needed-libs --program-headers text.
    VERSIONS: its --macho-version-min text, for Mach-O."""
    form = re.search(r"^Format: (\S+)", headers, re.M)
    arch = re.search(r"^Arch: (\S+)", headers, re.M)
    if not form or not arch:
        raise NotAProgram("no Format or Arch in llvm-readobj's output")
    name = form.group(1).lower()
    kind = "elf" if name.startswith("elf") else "pe" if name.startswith("coff") else \
        "macho" if name.startswith("mach-o") else None
    if kind is None:
        raise NotAProgram(f"neither ELF, PE nor Mach-O ({form.group(1)})")
    listed = re.search(r"^NeededLibraries \[\n(.*?)^\]", headers, re.M | re.S)
    needed = ([line.strip() for line in listed.group(1).splitlines() if line.strip()]
              if listed else [])
    minimum = None
    if kind == "macho":
        found = re.search(r"(?:Minos|Version): ([0-9]+)\.([0-9]+)", versions)
        minimum = (int(found.group(1)), int(found.group(2))) if found else None
    interpreter = kind == "elf" and "Type: PT_INTERP" in headers
    return Facts(kind, arch.group(1), minimum, needed, interpreter)


def facts(path):
    headers = readobj(path, "--file-headers", "--needed-libs", "--program-headers")
    versions = readobj(path, "--macho-version-min") if "Format: Mach-O" in headers else ""
    return parse(headers, versions)
