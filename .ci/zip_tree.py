#!/usr/bin/env python3
"""Packs a folder into a zip file whose bytes depend on the files alone.

    zip_tree.py OUTPUT.zip PARENT NAME

stores PARENT/NAME and everything below it as NAME/..., entries sorted by
path, each with the time SOURCE_DATE_EPOCH (UTC, from the environment), the
Unix mode 0755 for folders and executables and 0644 for other files, and no
owner or extra fields: the same tree gives the same zip on any machine with
the same zlib.
"""
import os
import stat
import sys
import time
import zipfile


def entries(parent, name):
    """Every folder and file under parent/name, as paths relative to parent."""
    found = [name]
    for root, dirs, files in os.walk(os.path.join(parent, name)):
        relative = os.path.relpath(root, parent)
        found += [os.path.join(relative, d) for d in dirs]
        found += [os.path.join(relative, f) for f in files]
    return sorted(p.replace(os.sep, "/") for p in found)


def entry_info(path, is_dir, executable, date_time):
    info = zipfile.ZipInfo(path + "/" if is_dir else path, date_time)
    info.create_system = 3  # Unix, so that the mode below is read
    mode = 0o755 if is_dir or executable else 0o644
    info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG) | mode) << 16
    if is_dir:
        info.external_attr |= 0x10  # the MS-DOS folder bit
    else:
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    output, parent, name = sys.argv[1:4]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    date_time = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(output, "w") as archive:
        for path in entries(parent, name):
            full = os.path.join(parent, path)
            is_dir = os.path.isdir(full)
            info = entry_info(path, is_dir, os.access(full, os.X_OK), date_time)
            if is_dir:
                archive.writestr(info, b"")
            else:
                with open(full, "rb") as source:
                    archive.writestr(info, source.read(), compresslevel=9)


if __name__ == "__main__":
    main()
