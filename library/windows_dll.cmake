# usbbridge.dll: the C/C++ runtime linked in, a version resource, stripped, with its
# debug information in usbbridge.dll.debug beside it (found through a debug link), and
# two import libraries: libusbbridge.dll.a from the linker for mingw-w64 hosts, and
# usbbridge.lib from the export table for Microsoft-style linkers.
enable_language(RC)
set_target_properties(usbbridge PROPERTIES PREFIX "" OUTPUT_NAME usbbridge)
target_sources(usbbridge PRIVATE usbbridge.rc)
target_link_libraries(usbbridge PRIVATE usbbridge_version)
target_link_options(usbbridge PRIVATE -static -static-libgcc -static-libstdc++)

# The DLL and the two libraries in it are compiled and linked by the win32 thread
# model's compilers (the launcher swaps them in for the posix ones of the rest of the
# build): that C++ runtime is built on the Windows API alone, so the DLL needs no
# thread library, whose winpthreads would import GetTickCount64 (not in Windows XP).
# It has no std::mutex: library/lock.h gives the one lock the library takes.
set(USBBRIDGE_WIN32_MODEL ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-win32-model.sh)
set_target_properties(usbbridge_core usbbridge_platform usbbridge PROPERTIES
    C_COMPILER_LAUNCHER ${USBBRIDGE_WIN32_MODEL}
    CXX_COMPILER_LAUNCHER ${USBBRIDGE_WIN32_MODEL})
set_target_properties(usbbridge PROPERTIES CXX_LINKER_LAUNCHER ${USBBRIDGE_WIN32_MODEL})

# The Windows version the DLL needs, in its PE header: XP SP3 for x86 (the imports are
# all there), Server 2003 / XP x64 for x64, the first 64-bit Windows on x86-64.
# tests/windows/test_dll_imports.py checks both the header and the imports.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(USBBRIDGE_WINDOWS_VERSION 5 2)
else()
    set(USBBRIDGE_WINDOWS_VERSION 5 1)
endif()
list(GET USBBRIDGE_WINDOWS_VERSION 0 major)
list(GET USBBRIDGE_WINDOWS_VERSION 1 minor)
target_link_options(usbbridge PRIVATE
    -Wl,--major-os-version,${major} -Wl,--minor-os-version,${minor}
    -Wl,--major-subsystem-version,${major} -Wl,--minor-subsystem-version,${minor})

# On x86 the link takes eh_frame_begin.c, built as crtbegin.o and found first through
# -B, in place of the toolchain's crtbegin.o: it registers the DLL's unwind tables with
# the DLL's own unwinder and probes for no shared libgcc at load. x64 unwinds through
# the PE exception directory and registers nothing.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(USBBRIDGE_STARTFILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/startfiles)
    set(USBBRIDGE_CRTBEGIN ${USBBRIDGE_STARTFILES_DIR}/crtbegin.o)
    add_custom_command(OUTPUT ${USBBRIDGE_CRTBEGIN}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${USBBRIDGE_STARTFILES_DIR}
        COMMAND ${USBBRIDGE_WIN32_MODEL} ${CMAKE_C_COMPILER} -O2 -Wall -Wextra -Werror
                -c ${CMAKE_CURRENT_SOURCE_DIR}/eh_frame_begin.c -o ${USBBRIDGE_CRTBEGIN}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/eh_frame_begin.c
        COMMENT "Building the DLL's crtbegin.o"
        VERBATIM)
    add_custom_target(usbbridge_crtbegin DEPENDS ${USBBRIDGE_CRTBEGIN})
    add_dependencies(usbbridge usbbridge_crtbegin)
    set_property(TARGET usbbridge APPEND PROPERTY LINK_DEPENDS ${USBBRIDGE_CRTBEGIN})
    target_link_options(usbbridge PRIVATE -B${USBBRIDGE_STARTFILES_DIR}/)
endif()

# Debug information is compiled in whatever the build type, then split off.
foreach(target usbbridge_core usbbridge_platform usbbridge)
    target_compile_options(${target} PRIVATE -g)
endforeach()
add_custom_command(TARGET usbbridge POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:usbbridge>
            $<TARGET_FILE:usbbridge>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:usbbridge>.debug
            $<TARGET_FILE:usbbridge>
    COMMENT "Stripping usbbridge.dll, its debug information to usbbridge.dll.debug"
    VERBATIM)

# usbbridge.lib: the short import format of Microsoft's tools, which lld-link and
# link.exe accept under /SAFESEH (the linker's libusbbridge.dll.a is not).
find_program(USBBRIDGE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15
             DOC "llvm-dlltool, for usbbridge.lib")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "64")
    set(USBBRIDGE_DLLTOOL_MACHINE i386:x86-64)
else()
    set(USBBRIDGE_DLLTOOL_MACHINE i386)
endif()
if(USBBRIDGE_LLVM_DLLTOOL)
    set(USBBRIDGE_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/usbbridge.lib)
    add_custom_command(OUTPUT ${USBBRIDGE_MSVC_IMPORT_LIBRARY}
        COMMAND ${USBBRIDGE_LLVM_DLLTOOL} -m ${USBBRIDGE_DLLTOOL_MACHINE}
                -d ${CMAKE_CURRENT_SOURCE_DIR}/usbbridge.def -l ${USBBRIDGE_MSVC_IMPORT_LIBRARY}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/usbbridge.def
        COMMENT "Making usbbridge.lib for Microsoft-style linkers"
        VERBATIM)
    add_custom_target(usbbridge_msvc_import_library ALL DEPENDS ${USBBRIDGE_MSVC_IMPORT_LIBRARY})
else()
    message(WARNING "llvm-dlltool not found: no usbbridge.lib (Debian: apt-get install llvm)")
endif()
