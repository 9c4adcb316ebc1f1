# cmake -DGROFF=groff -DPAGE=page.N [-DEXTRA_SECTIONS=A;B] -P check_page.cmake:
# renders a manual page with every groff warning on and fails on any warning, and on
# a page that lacks the sections every page of the project has, or the extra ones (a
# help text help2man could not read gives a page without SYNOPSIS or options).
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
if("VERBS" IN_LIST EXTRA_SECTIONS AND NOT text MATCHES "\n\\.SH VERBS\n[^\n]*\n\\.SS [a-z]")
    message(FATAL_ERROR "${PAGE} describes no verb in its VERBS section")
endif()
