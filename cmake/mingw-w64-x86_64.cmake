# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64, mingw-w64).
# The posix thread model gives std::mutex and std::thread. Cross-built programs run
# under Wine, so ctest works on the build folder as on a native one.
#
#   cmake -S . -B build/windows-x64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(USBBRIDGE_MINGW_TRIPLE x86_64-w64-mingw32)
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
