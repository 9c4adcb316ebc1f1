# usbbridge.dll: the C/C++ runtime linked in, a version resource, stripped, with its
# debug information in usbbridge.dll.debug beside it (found through a debug link), and
# two import libraries: libusbbridge.dll.a from the linker for mingw-w64 hosts, and
# usbbridge.lib from the export table for Microsoft-style linkers.
enable_language(RC)
set_target_properties(usbbridge PROPERTIES PREFIX "" OUTPUT_NAME usbbridge)
target_sources(usbbridge PRIVATE usbbridge.rc)
target_link_libraries(usbbridge PRIVATE usbbridge_version)
target_link_options(usbbridge PRIVATE -static -static-libgcc -static-libstdc++)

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
