# cmake -DGROFF=groff -DPAGE=page.N [-DEXTRA_SECTIONS=A;B] -P check_page.cmake:
# renders a manual page with every groff warning on and fails on any warning, and on
# a page that lacks the sections every page of the project has, or the extra ones (a
# help text help2man could not read gives a page without SYNOPSIS or options), that
# has a section twice, or whose table of device kinds is broken up.
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS "${PAGE}")
    message(FATAL_ERROR "${PAGE} was not built")
endif()
execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PAGE}"
                RESULT_VARIABLE result ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff on ${PAGE} (exit ${result}):\n${warnings}")
endif()
file(READ "${PAGE}" text)
foreach(section NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"
                ${EXTRA_SECTIONS})
    if(NOT text MATCHES "\n\\.SH \"?${section}\"?\n")
        message(FATAL_ERROR "${PAGE} has no ${section} section")
    endif()
endforeach()
if(NOT text MATCHES "\n\\.TP\n\\\\fB\\\\-")
    message(FATAL_ERROR "${PAGE} lists no option")
endif()
# Every section once; with DEVICE KINDS (a page whose help text's examples and exit
# codes are left to the page's own sections) no help block repeats those either.
string(REGEX MATCHALL "\n\\.SH [^\n]*" headings "${text}")
set(once ${headings})
list(REMOVE_DUPLICATES once)
list(LENGTH headings nHeadings)
list(LENGTH once nOnce)
if(NOT nHeadings EQUAL nOnce)
    message(FATAL_ERROR "${PAGE} has a section twice:${headings}")
endif()
if("DEVICE KINDS" IN_LIST EXTRA_SECTIONS AND text MATCHES "\n\\.SS \"(Examples|Exit codes|Device kinds):\"")
    message(FATAL_ERROR "${PAGE} repeats the help's ${CMAKE_MATCH_1} beside its own section")
endif()
# With VERBS, the help's exit codes stay with its options, above EXIT STATUS, which
# refers to them there.
if("VERBS" IN_LIST EXTRA_SECTIONS AND
   NOT text MATCHES "\n\\.SS \"Exit codes:\"\n([^\n]*\n)*\\.SH VERBS\n([^\n]*\n)*\\.SH \"EXIT STATUS\"\n")
    message(FATAL_ERROR "${PAGE} does not list the exit codes above its EXIT STATUS")
endif()
# A table of device kinds stays whole: one preformatted block with every kind's row.
if("DEVICE KINDS" IN_LIST EXTRA_SECTIONS AND
   NOT text MATCHES "\n\\.SH \"DEVICE KINDS\"\n[^\n]*\n\\.PP\n\\.nf\n[^\n]*\n(eeprom8[^\n]*\n)([^.][^\n]*\n)*24c512[^\n]*\n([^.][^\n]*\n)*\\.fi\n")
    message(FATAL_ERROR "${PAGE} does not hold its table of device kinds in one block")
endif()
if("VERBS" IN_LIST EXTRA_SECTIONS AND NOT text MATCHES "\n\\.SH VERBS\n[^\n]*\n\\.SS [a-z]")
    message(FATAL_ERROR "${PAGE} describes no verb in its VERBS section")
endif()
