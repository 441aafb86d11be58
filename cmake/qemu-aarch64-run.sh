#!/bin/sh
# The emulator that CTest and gtest_discover_tests put before every aarch64
# test program: qemu-user, with the target's loader and libraries.
#
# The black-box tests start aarch64 programs of their own (vorpel, the
# recorder, the launcher), and vorpel starts the orchestrator. qemu-user
# passes such an execve to the kernel, which runs a foreign program only
# through a binfmt_misc entry. Without one on the machine, the program runs
# in a user and mount namespace of its own with a private binfmt_misc
# (Linux 6.7 and later) that hands aarch64 programs to qemu; nothing
# outside the namespace changes. Where neither is possible the program
# still runs, and only the tests that start programs fail.
set -eu
qemu=${VORPEL_QEMU_AARCH64:-qemu-aarch64-static}
sysroot=${VORPEL_AARCH64_SYSROOT:-/usr/aarch64-linux-gnu}
export QEMU_LD_PREFIX="$sysroot"
# Tells the tests that they run emulated (see adapters/mock/tests).
export VORPEL_TEST_EMULATOR="$qemu"

entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
if [ -f "$entry" ] && [ "$(head -n 1 "$entry")" = enabled ]; then
  exec "$qemu" "$@"
fi
if [ "${VORPEL_QEMU_NAMESPACE:-}" != entered ]; then
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    VORPEL_QEMU_NAMESPACE=entered exec unshare --user --map-root-user --mount -- "$0" "$@"
  fi
  exec "$qemu" "$@"
fi

# In the namespace. The P flag with Debian's qemu-binfmt link keeps the
# program's argv[0]; F opens the interpreter now, so any mount sees it.
interpreter=/usr/libexec/qemu-binfmt/aarch64-binfmt-P flags=POF
if [ ! -x "$interpreter" ]; then
  interpreter=$(command -v "$qemu") flags=OF
fi
elf_aarch64='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
  printf ':qemu-aarch64:M::%s:%s:%s:%s\n' "$elf_aarch64" "$elf_mask" "$interpreter" "$flags" \
    >/proc/sys/fs/binfmt_misc/register || true
fi
exec "$qemu" "$@"
