#!/bin/sh
# help-text.sh [--drop 'HEADING:|HEADING:'] PROGRAM OPTION...: runs PROGRAM with the
# options and prints its output in the form help2man reads. A synopsis block at the
# top ("usage: prog ...", wrapped over indented lines, further forms starting with the
# program's name) becomes "Usage:" with one line per form, the later ones as
# "  or: prog ...". The blocks under the headings given to --drop (each up to the next
# heading) are left out: the page has them in sections of its own. Everything else
# passes through unchanged.
drop=
if [ "$1" = --drop ]; then
    drop=$2
    shift 2
fi
program=$1
shift
"$program" "$@" | awk -v name="$(basename "$program")" -v drop="|$drop|" '
function flush() { if (form != "") print form; form = "" }
/^[^ \t].*:$/ { dropping = index(drop, "|" $0 "|") > 0 }
dropping { next }
NR == 1 && sub(/^[Uu]sage: */, "") { in_usage = 1; form = "Usage: " $0; next }
in_usage && /^[ \t]+[^ \t]/ {
    line = $0
    sub(/^[ \t]+/, "", line)
    if (index(line, name " ") == 1 || line == name) { flush(); form = "  or: " line }
    else form = form " " line
    next
}
in_usage { flush(); in_usage = 0 }
{ print }
END { flush() }
'
