#!/bin/sh
# Shows each mode once: the lines vorpel prints and the exit codes it ends with.
# Usage: examples/demo.sh path/to/vorpel
set -u
vorpel=${1:?usage: demo.sh path/to/vorpel}
here=$(cd "$(dirname "$0")" && pwd)
orvel="$here/orvel-echo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints a command line as typed, with the two programs by their short names.
prompt() {
  printf '\n$ %s\n' "$*" | sed "s|$vorpel|vorpel|g; s|$orvel|orvel-echo|g"
}

show() {
  prompt "$@"
  "$@" 2>&1
  printf '(exit code %s)\n' "$?"
}

echo "The five modes of vorpel, each run once: what it prints (standard output and error) and its exit code."
echo "orvel-echo stands in for the orchestrator: it prints the call it receives and exits with 0."

echo
echo "== session (the default mode): bind, report idle, print the ready line"
show "$vorpel" --id a1 --session-id s1 --orvel "$orvel" --type worker
show "$vorpel" --session-id s1
show "$vorpel" --id a1 --orvel no-such-orvel

echo
echo "== zandle: one line, then exit"
show "$vorpel" --mode zandle --id z1

echo
echo "== echo: count the bytes on standard input"
prompt printf hello "|" "$vorpel" --mode echo
printf hello | "$vorpel" --mode echo
printf '(exit code %s)\n' "$?"

echo
echo "== dummy: ready line, bind, then a tick every 100 ms until the reader goes away"
prompt "$vorpel" --mode dummy --id d1 --orvel "$orvel" --heartbeat-ms 100 "|" head -n 4
# head leaves after four lines; the next tick then fails to print.
{ "$vorpel" --mode dummy --id d1 --orvel "$orvel" --heartbeat-ms 100 2>"$work/dummy.err"; echo $? >"$work/dummy.code"; } |
  head -n 4
cat "$work/dummy.err"
printf '(exit code %s: its reader went away)\n' "$(cat "$work/dummy.code")"

echo
echo "== hold-unbound: the same harness without the bind, stopped here with SIGTERM after three ticks"
prompt "$vorpel" --mode hold-unbound --id h1 --heartbeat-ms 200 "&" "(three ticks later: kill -TERM \$!)"
# The file exists before the job starts, so the loop below never reads a
# file that the background shell has not opened yet; the job appends to it.
: >"$work/hold.out"
"$vorpel" --mode hold-unbound --id h1 --heartbeat-ms 200 >>"$work/hold.out" 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null && [ "$(wc -l <"$work/hold.out")" -lt 4 ]; do sleep 0.02; done
kill -TERM "$pid"
wait "$pid" 2>/dev/null
code=$?
# The ready line and three ticks; on a busy machine a fourth tick may land
# before the signal does, and it is not what the demonstration promises.
head -n 4 "$work/hold.out"
printf '(exit code %s in the shell: ended by SIGTERM, as the harness modes always are)\n' "$code"
