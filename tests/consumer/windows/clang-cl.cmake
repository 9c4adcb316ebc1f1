# A Microsoft-style toolchain from Debian's LLVM: clang-cl and lld-link, for
# USBBRIDGE_ARCH x86 (the default) or x64. No Microsoft C runtime or SDK is here, so
# CMake's checks only compile, and hosts link with /nodefaultlib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES USBBRIDGE_ARCH)
if(USBBRIDGE_ARCH STREQUAL "x64")
    set(CMAKE_SYSTEM_PROCESSOR AMD64)
    set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
else()
    set(CMAKE_SYSTEM_PROCESSOR x86)
    set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
endif()
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 clang-cl-15 clang-cl-16 REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
