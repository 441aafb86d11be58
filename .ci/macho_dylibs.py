#!/usr/bin/env python3
"""Prints the libraries that a 64-bit Mach-O program loads, one a line.

    macho_dylibs.py PROGRAM

Reads the load commands of a thin little-endian Mach-O file (what the macOS
targets build), so that no Mach-O tool is needed on a Linux machine.
"""
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LOAD_DYLIB_COMMANDS = {
    0x0C,               # LC_LOAD_DYLIB
    0x18 | 0x80000000,  # LC_LOAD_WEAK_DYLIB
    0x1F | 0x80000000,  # LC_REEXPORT_DYLIB
    0x20,               # LC_LAZY_LOAD_DYLIB
    0x23 | 0x80000000,  # LC_LOAD_UPWARD_DYLIB
}


def dylibs(data):
    magic, _cpu, _sub, _type, count, _size, _flags, _reserved = struct.unpack_from("<8I", data, 0)
    if magic != MH_MAGIC_64:
        raise ValueError("not a thin little-endian 64-bit Mach-O file")
    offset = 32
    for _ in range(count):
        command, size = struct.unpack_from("<2I", data, offset)
        if command in LOAD_DYLIB_COMMANDS:
            (name_offset,) = struct.unpack_from("<I", data, offset + 8)
            name = data[offset + name_offset:offset + size].split(b"\0", 1)[0]
            yield name.decode()
        offset += size


def main():
    with open(sys.argv[1], "rb") as program:
        for name in dylibs(program.read()):
            print(name)


if __name__ == "__main__":
    main()
