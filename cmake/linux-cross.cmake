# What the cross builds for Linux have in common; a toolchain file sets
# LINKSIFT_CROSS_TRIPLET (Debian's name of the target, as in
# g++-<triplet> and /usr/<triplet>), LINKSIFT_CROSS_PROCESSOR and
# LINKSIFT_CROSS_QEMU, then includes this file. The cross libraries under
# /usr/<triplet> are the emulator's root, so the tests run under qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LINKSIFT_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${LINKSIFT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LINKSIFT_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LINKSIFT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${LINKSIFT_CROSS_QEMU} -L /usr/${LINKSIFT_CROSS_TRIPLET})
