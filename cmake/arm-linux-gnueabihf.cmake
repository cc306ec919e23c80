# Cross build for arm-linux-gnueabihf with Debian's g++-arm-linux-gnueabihf; the tests run
# under qemu-arm from qemu-user, with the cross libraries as its root.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

set(LINKSIFT_CROSS_TRIPLET arm-linux-gnueabihf)
set(LINKSIFT_CROSS_PROCESSOR arm)
set(LINKSIFT_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
