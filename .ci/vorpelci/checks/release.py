"""The release files that a manifest lists: each file's size and SHA-256, one file of each kind
per target and one main package of each channel, SHA256SUMS as complete as the manifest and
checked as a user checks it, then each channel's own checks of its files."""
import os

from .. import manifest as manifests
from .. import steps
from ..channels import CHANNELS


def file_findings(manifest):
    """Each listed file is there with the manifest's size and SHA-256."""
    found = []
    for file in manifest["files"]:
        path = os.path.join(manifest["folder"], file["name"])
        if not os.path.isfile(path):
            found.append(f"{file['name']}: missing")
        elif os.path.getsize(path) != file["size"] or manifests.sha256(path) != file["sha256"]:
            found.append(f"{file['name']}: size or SHA-256 is not the manifest's")
    return found


def count_findings(manifest):
    """One file of each channel's per-target kinds for each target named, and one main package
    of each channel."""
    found = []
    for channel in CHANNELS:
        for kind, what in channel.MAIN.items():
            mains = manifests.files(manifest, kind)
            if len(mains) != 1:
                found.append(f"not one {what} but {len(mains)}: "
                             f"{[file['name'] for file in mains]}")
    targets = sorted({file["target"] for file in manifest["files"] if file["target"]})
    for target in targets:
        for kind in (kind for channel in CHANNELS for kind in channel.PER_TARGET):
            listed = [file["name"] for file in manifests.files(manifest, kind, target)]
            if len(listed) != 1:
                found.append(f"{target}: not one {kind} but {len(listed)}: {listed}")
    return found


def sums_findings(manifest, sums):
    """SHA256SUMS ({name: sum}) against the manifest: every file with its sum, and only those."""
    listed = {file["name"]: file["sha256"] for file in manifest["files"]}
    found = [f"SHA256SUMS lacks {name}" for name in listed if name not in sums]
    found += [f"SHA256SUMS has {sums[name]} for {name}, the manifest {digest}"
              for name, digest in listed.items() if name in sums and sums[name] != digest]
    found += [f"SHA256SUMS lists {name}, which the manifest does not"
              for name in sums if name not in listed]
    return found


def check(manifest):
    """Raises Failed with every finding of every check, or logs that all passed."""
    findings = file_findings(manifest)
    intact = not findings
    steps.log(f"{len(manifest['files'])} files listed; {len(findings)} not with the manifest's "
              "size and SHA-256")
    findings += count_findings(manifest)
    sums = os.path.join(manifest["folder"], manifests.SUMS)
    if os.path.isfile(sums):
        findings += sums_findings(manifest, manifests.read_sums(sums))
        failure = steps.failure_of(lambda: manifests.user_check(manifest["folder"]))
        if failure:
            findings.append(failure)
    else:
        findings.append(f"no {manifests.SUMS} beside the manifest")
    # What the packages hold is read only from files of the manifest's bytes.
    if intact:
        for channel in CHANNELS:
            findings += channel.check_files(manifest)
    if findings:
        raise steps.Failed(f"{len(findings)} findings:"
                           + "".join(f"\n  {finding}" for finding in findings))
    steps.log("check-release: all checks passed")
