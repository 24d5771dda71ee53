# Cross build for little-endian 64-bit POWER Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(MODIFREQ_CROSS_TRIPLE powerpc64le-linux-gnu)
set(MODIFREQ_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
