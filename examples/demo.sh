#!/bin/sh
# Shows each mode once: the lines vorpel prints and the exit codes it ends with.
# Usage: examples/demo.sh path/to/vorpel
set -u
vorpel=${1:?usage: demo.sh path/to/vorpel}
here=$(cd "$(dirname "$0")" && pwd)

show() {
  printf '\n$ %s\n' "$*"
  "$@" 2>&1
  printf '(exit code %s)\n' "$?"
}

show "$vorpel" --id a1 --session-id s1 --orvel "$here/orvel-echo"
show "$vorpel" --id a1 --orvel "$here/orvel-echo" --type worker
show "$vorpel" --session-id s1
show "$vorpel" --id a1 --orvel no-such-orvel
show "$vorpel" --mode zandle
printf '\n$ printf hello | %s --mode echo\n' "$vorpel"
printf hello | "$vorpel" --mode echo
# head closes the pipe after four lines; the harness ends at its next line.
printf '\n$ %s --mode dummy --id h1 --orvel %s --heartbeat-ms 100 | head -n 4\n' "$vorpel" "$here/orvel-echo"
"$vorpel" --mode dummy --id h1 --orvel "$here/orvel-echo" --heartbeat-ms 100 2>/dev/null | head -n 4
