#!/bin/sh
# Session peer: a shell stub that runs the orchestrator program twice and
# prints the ready line.
/bin/true api --adapter mock bind x --set-session-id vorpel-1 || exit 1
/bin/true api --adapter mock state idle x --session-id vorpel-1 || exit 1
echo 'VORPEL_READY:x'
