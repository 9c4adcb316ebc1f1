#!/bin/sh
# kinds.sh PROGRAM OUTPUT: writes to OUTPUT a DEVICE KINDS section for help2man's
# --include, in roff, from the "Device kinds:" block of 'PROGRAM --help': its table
# kept whole as preformatted lines, the text after it as a paragraph.
set -e
program=$1
exec >"$2"
printf '[DEVICE KINDS]\n'
printf 'The kinds of device a board takes (\\fB\\-\\-board\\fR), as \\fB%s \\-\\-help\\fR lists them:\n' \
    "$(basename "$program")"
"$program" --help | awk '
function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.\047]/) s = "\\&" s
    return s
}
/^Device kinds:$/ { inside = 1; next }
!inside { next }
/^  / {
    if (!table) { print ".PP"; print ".nf"; table = 1 }
    line = $0; sub(/^  /, "", line)
    print esc(line); next
}
/^$/ { next }
{
    if (table) { print ".fi"; table = 0; print ".PP" }
    print esc($0)
}
END { if (table) print ".fi" }'
