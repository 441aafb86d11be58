"""The release files that a manifest lists, of every target, whether or not
its program runs here: each file's size and SHA-256 are the manifest's;
each target has one archive, one wheel and one npm platform package, and
there is one main npm package; SHA256SUMS lists every file of the manifest
with its sum, and nothing else, and checks as a user checks it
(manifest.user_check). The wheels' and
npm packages' own checks are their channels' (channels/pip.py, npm.py).

    .ci/tool.py check-release MANIFEST"""
import os

from .. import manifest as manifests
from .. import steps

# The kinds that each target has one of.
PER_TARGET = ("archive", "wheel", "npm-platform", "crate-platform")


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
    """One archive, wheel and npm platform package for each target that the
    manifest names, and one main npm package."""
    found = []
    for kind, what in (("npm-main", "main npm package"), ("crate-main", "main crate")):
        mains = manifests.files(manifest, kind)
        if len(mains) != 1:
            found.append(f"not one {what} but {len(mains)}: {[file['name'] for file in mains]}")
    targets = sorted({file["target"] for file in manifest["files"] if file["target"]})
    for target in targets:
        for kind in PER_TARGET:
            listed = [file["name"] for file in manifests.files(manifest, kind, target)]
            if len(listed) != 1:
                found.append(f"{target}: not one {kind} but {len(listed)}: {listed}")
    return found


def sums_findings(manifest, sums):
    """SHA256SUMS ({name: sum}) against the manifest: every file with its
    sum, and only those; a user who checks a download with it checks the
    manifest's bytes."""
    listed = {file["name"]: file["sha256"] for file in manifest["files"]}
    found = [f"SHA256SUMS lacks {name}" for name in listed if name not in sums]
    found += [f"SHA256SUMS has {sums[name]} for {name}, the manifest {digest}"
              for name, digest in listed.items() if name in sums and sums[name] != digest]
    found += [f"SHA256SUMS lists {name}, which the manifest does not" for name in sums if name not in listed]
    return found


def check(manifest):
    """Every finding of every check, in one Failed."""
    from ..channels import crate, npm, pip
    findings = file_findings(manifest)
    intact = not findings
    steps.log(f"{len(manifest['files'])} files listed; {len(findings)} not with the manifest's size and SHA-256")
    findings += count_findings(manifest)
    sums = os.path.join(manifest["folder"], manifests.SUMS)
    if os.path.isfile(sums):
        findings += sums_findings(manifest, manifests.read_sums(sums))
        findings += filter(None, [steps.failure_of(lambda: manifests.user_check(manifest["folder"]))])
    else:
        findings.append(f"no {manifests.SUMS} beside the manifest")
    # What the packages hold is read only from files of the manifest's bytes.
    if intact:
        findings += pip.check_files(manifest) + npm.check_files(manifest) + crate.check_files(manifest)
    if findings:
        raise steps.Failed(f"{len(findings)} findings:" + "".join(f"\n  {finding}" for finding in findings))
    steps.log("check-release: all checks passed")
