#!/bin/sh
# The emulator that CTest and gtest_discover_tests put before every test
# program of a Linux cross build: qemu-user for MACHINE (qemu's name for it),
# with the target's loader and libraries from SYSROOT.
#
#   cmake/qemu-run.sh MACHINE SYSROOT PROGRAM [ARGUMENT...]
#
# The black-box tests start programs of the target of their own (vorpel,
# the recorder, the launcher), and vorpel starts the orchestrator. qemu-user
# passes such an execve to the kernel, which runs a foreign program only
# through a binfmt_misc entry. The machine's entry is used when there is
# one; else the program runs in a user and mount namespace of its own with
# a private binfmt_misc (Linux 6.7 and later) that hands the target's
# programs to qemu, and nothing outside the namespace changes. The entry's
# magic and mask are Debian's (/usr/share/binfmts/qemu-MACHINE, from
# qemu-user-static). Where neither is possible the program still runs; only
# the tests that start programs fail.
#
# VORPEL_TEST_EMULATOR tells the tests that they run emulated: "qemu-user",
# or "qemu-user exec-fd" when binfmt_misc opens each started program for
# qemu (flag O), which puts that descriptor in the lowest free slot.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 MACHINE SYSROOT PROGRAM [ARGUMENT...]" >&2; exit 2; }
machine=$1
export QEMU_LD_PREFIX="$2"
shift 2
qemu=${VORPEL_QEMU:-qemu-$machine-static}
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-$machine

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
    VORPEL_QEMU_NAMESPACE=entered exec unshare --user --map-root-user --mount -- "$0" "$machine" "$QEMU_LD_PREFIX" "$@"
  fi
  run "$@"
fi

# In the namespace. Debian's entry names its interpreter (the qemu-binfmt
# link, which with P keeps the program's argv[0]) and flags; F opens the
# interpreter now, so that any mount sees it.
debian=/usr/share/binfmts/qemu-$machine
field() { sed -n "s/^$1 //p" "$debian" 2>/dev/null; }
magic=$(field magic) mask=$(field mask) offset=$(field offset) interpreter=$(field interpreter)
flags=F
[ "$(field preserve)" != yes ] || flags=P$flags
[ "$(field credentials)" != yes ] || flags=${flags}C
flags=${VORPEL_QEMU_BINFMT_FLAGS:-$flags}
if [ -z "$interpreter" ] || [ ! -x "$interpreter" ]; then
  interpreter=$(command -v "$qemu") flags=F
fi
if [ -n "$magic" ] && mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  printf ':qemu-%s:M:%s:%s:%s:%s:%s\n' "$machine" "$offset" "$magic" "$mask" "$interpreter" "$flags" \
    >"$binfmt/register" 2>/dev/null || true
fi
run "$@"
