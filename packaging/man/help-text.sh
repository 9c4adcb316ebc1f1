#!/bin/sh
# help-text.sh PROGRAM OPTION...: runs PROGRAM with the options and prints its output
# in the form help2man reads. A synopsis block at the top ("usage: prog ...", wrapped
# over indented lines, further forms starting with the program's name) becomes
# "Usage:" with one line per form, the later ones as "  or: prog ...". Everything else
# passes through unchanged.
program=$1
shift
"$program" "$@" | awk -v name="$(basename "$program")" '
function flush() { if (form != "") print form; form = "" }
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
