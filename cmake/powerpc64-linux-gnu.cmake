# Cross build for big-endian 64-bit POWER Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(MODIFREQ_CROSS_TRIPLE powerpc64-linux-gnu)
set(MODIFREQ_CROSS_QEMU qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
