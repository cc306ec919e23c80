# Cross build for aarch64-linux-gnu with Debian's g++-aarch64-linux-gnu; the tests run
# under qemu-aarch64 from qemu-user, with the cross libraries as its root.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set(LINKSIFT_CROSS_TRIPLET aarch64-linux-gnu)
set(LINKSIFT_CROSS_PROCESSOR aarch64)
set(LINKSIFT_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
