# What the two mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# USBBRIDGE_MINGW_TRIPLE, then includes this. The posix thread model gives std::mutex
# and std::thread (GoogleTest needs them) to the tool and the tests; usbbridge.dll is
# built with the win32 one (library/windows_dll.cmake). Cross-built programs run under
# Wine, so ctest works on the build folder as on a native one.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${USBBRIDGE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${USBBRIDGE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${USBBRIDGE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${USBBRIDGE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(USBBRIDGE_WINE NAMES wine wine-stable)
if(USBBRIDGE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${USBBRIDGE_WINE})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
