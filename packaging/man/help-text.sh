#!/bin/sh
# help-text.sh [--drop 'HEADING:|HEADING:'] PROGRAM OPTION...: runs PROGRAM with the
# options and prints its output in the form help2man reads. A synopsis block at the
# top ("usage: prog ...", wrapped over indented lines, further forms starting with the
# program's name) becomes "Usage:" with one line per form, the later ones as
# "  or: prog ...". The blocks under the headings given to --drop (each up to the next
# heading) are left out: the page has them in sections of its own. With --no-summary
# the one paragraph between the synopsis and the first heading (the help's one-line
# summary, which the page's own DESCRIPTION says at length) is left out too. Everything
# else passes through unchanged.
drop=
summary=1
while :; do
    case $1 in
        --drop) drop=$2; shift 2 ;;
        --no-summary) summary=0; shift ;;
        *) break ;;
    esac
done
program=$1
shift
"$program" "$@" | awk -v name="$(basename "$program")" -v drop="|$drop|" -v summary="$summary" '
function flush() { if (form != "") print form; form = "" }
/^[^ \t].*:$/ { dropping = index(drop, "|" $0 "|") > 0; headed = 1 }
dropping { next }
!summary && !headed && !in_usage && NR > 1 && /[^ \t]/ { next }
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
