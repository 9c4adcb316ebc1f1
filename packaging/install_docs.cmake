# Installs the README and the documents it links to (docs/, python/README.md) into the
# doc folder, so that the installed README's links resolve. Installed into /usr (the
# Debian packages) every file larger than 4 kB is compressed with gzip -9n, as Debian
# policy asks of /usr/share/doc, and the links between them name the compressed files.
#
# Run at install time with USBBRIDGE_SOURCE_DIR and USBBRIDGE_DOC_DIR (relative to the
# install prefix) set; CMAKE_INSTALL_PREFIX and DESTDIR are those of the install.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in an install script
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${USBBRIDGE_DOC_DIR}")
file(GLOB documents RELATIVE "${USBBRIDGE_SOURCE_DIR}" "${USBBRIDGE_SOURCE_DIR}/docs/*.md")
list(PREPEND documents README.md python/README.md)

set(compressed "")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    foreach(document IN LISTS documents)
        file(SIZE "${USBBRIDGE_SOURCE_DIR}/${document}" size)
        if(size GREATER 4096)
            list(APPEND compressed "${document}")
        endif()
    endforeach()
endif()

foreach(document IN LISTS documents)
    file(READ "${USBBRIDGE_SOURCE_DIR}/${document}" text)
    get_filename_component(folder "${document}" DIRECTORY)
    # A relative link to another installed document names that document as installed.
    foreach(target IN LISTS compressed)
        file(RELATIVE_PATH link "${USBBRIDGE_SOURCE_DIR}/${folder}" "${USBBRIDGE_SOURCE_DIR}/${target}")
        string(REPLACE "](${link})" "](${link}.gz)" text "${text}")
        string(REPLACE "](${link}#" "](${link}.gz#" text "${text}")
    endforeach()
    set(installed "${destination}/${document}")
    get_filename_component(installed_folder "${installed}" DIRECTORY)
    file(MAKE_DIRECTORY "${installed_folder}")
    file(WRITE "${installed}" "${text}")
    if(document IN_LIST compressed)
        execute_process(COMMAND gzip -9nf "${installed}" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "gzip -9n ${installed} failed")
        endif()
        message(STATUS "Installing: ${installed}.gz")
    else()
        message(STATUS "Installing: ${installed}")
    endif()
endforeach()
cmake_policy(POP)
