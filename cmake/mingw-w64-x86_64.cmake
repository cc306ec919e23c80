# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The program is linked statically: linksift.exe needs no DLL beside it.
# Where wine64 is installed the tests run under it (cmake/windows.cmake).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LINKSIFT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LINKSIFT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINKSIFT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LINKSIFT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LINKSIFT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
