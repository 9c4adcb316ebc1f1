#!/bin/sh
# verbs.sh PROGRAM OUTPUT: writes to OUTPUT a VERBS section for help2man's --include, in roff: for each verb
# that 'PROGRAM --help' lists under its verbs heading, what 'PROGRAM VERB --help'
# prints. Paragraphs are filled, option lists become tagged paragraphs, other indented
# lines (examples) stay as they are; the global options and the pointer to the exit
# codes, which the page has once, are left out.
set -e
program=$1
exec >"$2"
name=$(basename "$program")

verbs=$("$program" --help | awk '
    /^[^ ].*:$/ { listing = ($0 ~ /[Vv]erbs/); next }
    /^$/ { listing = 0 }
    listing && /^  +[a-z]/ { print $1 }')

printf '[VERBS]\n'
printf 'Each verb as %s \\fIVERB\\fR \\-\\-help describes it.\n' "$name"
for verb in $verbs; do
    printf '.SS %s\n' "$verb"
    "$program" "$verb" --help | awk '
    function esc(s) {
        gsub(/\\/, "\\e", s)
        gsub(/-/, "\\-", s)
        if (s ~ /^[.\047]/) s = "\\&" s
        return s
    }
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function end_verbatim() { if (verbatim) { print ".fi"; print ".RE"; verbatim = 0 } }
    NR == 1 && sub(/^[Uu]sage: */, "") { print "\\fB" esc($0) "\\fR"; paragraph = 1; next }
    /^$/ { end_verbatim(); skipping = 0; paragraph = 1; in_list = 0; next }
    skipping { next }
    /^Global options/ { skipping = 1; next }
    /^Exit codes: see/ { next }
    /^ +-/ {
        end_verbatim()
        line = trim($0)
        cut = index(line, "  ")
        print ".TP"
        if (cut == 0) { print "\\fB" esc(line) "\\fR" }
        else { print "\\fB" esc(substr(line, 1, cut - 1)) "\\fR"; print esc(trim(substr(line, cut))) }
        in_list = 1; paragraph = 0; next
    }
    in_list && /^                    / { print esc(trim($0)); next }
    /^ / {
        if (!verbatim) { print ".PP"; print ".RS"; print ".nf"; verbatim = 1 }
        line = $0; sub(/^  /, "", line)
        print esc(line); paragraph = 0; next
    }
    {
        end_verbatim()
        if (paragraph) print ".PP"
        print esc($0); paragraph = 0; in_list = 0
    }
    END { end_verbatim() }'
done
