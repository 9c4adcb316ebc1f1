#!/usr/bin/env bash
# Runs a Windows program under Wine, and starts it again when Wine could not start it.
#
#   tests/windows/wine-start.sh WINE PROGRAM [ARGUMENTS...]
#
# Now and then Wine fails to load a program's image at all (seen once in a CI run, on a
# 64-bit prefix, between two runs of the same program that both started). It then hands
# the file to start.exe, which prints "Application could not be started, or no
# application associated with the specified file." and exits with 1 before a line of
# the program ran. That is a failure of the machine, not of the program: this starts
# the program again, three attempts in all, and says so on stderr. Every other result,
# whatever its exit code, is the program's own and passes through unchanged. Standard
# output is copied through as it comes, so a long or hanging run still shows its output.
set -u
if [ $# -lt 2 ]; then
    echo "usage: wine-start.sh WINE PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
copy=$(mktemp "${TMPDIR:-/tmp}/wine-start.XXXXXX")
trap 'rm -f "$copy"' EXIT
for attempt in 1 2 3; do
    "$@" | tee "$copy"
    status=${PIPESTATUS[0]}
    if [ "$status" -ne 1 ] || ! grep -q '^Application could not be started' "$copy"; then
        exit "$status"
    fi
    [ "$attempt" -lt 3 ] || break
    echo "wine-start.sh: Wine could not start $2 (attempt $attempt of 3); starting it again" >&2
    sleep 1
done
exit "$status"
