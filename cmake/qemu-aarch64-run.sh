#!/bin/sh
# The emulator that CTest and gtest_discover_tests put before every aarch64
# test program: qemu-user, with the target's loader and libraries.
#
# The black-box tests start aarch64 programs of their own (vorpel, the
# recorder, the launcher), and vorpel starts the orchestrator. qemu-user
# passes such an execve to the kernel, which runs a foreign program only
# through a binfmt_misc entry. The machine's entry is used when there is
# one; else the program runs in a user and mount namespace of its own with
# a private binfmt_misc (Linux 6.7 and later) that hands aarch64 programs
# to qemu, and nothing outside the namespace changes. Where neither is
# possible the program still runs; only the tests that start programs fail.
#
# VORPEL_TEST_EMULATOR tells the tests that they run emulated: "qemu-user",
# or "qemu-user exec-fd" when binfmt_misc opens each started program for
# qemu (flag O), which puts that descriptor in the lowest free slot.
set -eu
qemu=${VORPEL_QEMU_AARCH64:-qemu-aarch64-static}
export QEMU_LD_PREFIX="${VORPEL_AARCH64_SYSROOT:-/usr/aarch64-linux-gnu}"
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-aarch64

run() {
  VORPEL_TEST_EMULATOR="qemu-user"
  if [ -f "$entry" ]; then
    case $(sed -n 's/^flags: //p' "$entry") in
      *O*) VORPEL_TEST_EMULATOR="qemu-user exec-fd" ;;
    esac
  fi
  export VORPEL_TEST_EMULATOR
  exec "$qemu" "$@"
}

if [ -f "$entry" ] && [ "$(head -n 1 "$entry")" = enabled ]; then
  run "$@"
fi
if [ "${VORPEL_QEMU_NAMESPACE:-}" != entered ]; then
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    VORPEL_QEMU_NAMESPACE=entered exec unshare --user --map-root-user --mount -- "$0" "$@"
  fi
  run "$@"
fi

# In the namespace. P with Debian's qemu-binfmt link keeps the program's
# argv[0]; F opens the interpreter now, so that any mount sees it.
interpreter=/usr/libexec/qemu-binfmt/aarch64-binfmt-P flags=${VORPEL_QEMU_BINFMT_FLAGS:-PF}
if [ ! -x "$interpreter" ]; then
  interpreter=$(command -v "$qemu") flags=F
fi
elf_aarch64='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
if mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  printf ':qemu-aarch64:M::%s:%s:%s:%s\n' "$elf_aarch64" "$elf_mask" "$interpreter" "$flags" \
    >"$binfmt/register" 2>/dev/null || true
fi
run "$@"
