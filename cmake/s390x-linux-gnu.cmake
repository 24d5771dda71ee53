# Cross build for IBM Z (big-endian) Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MODIFREQ_CROSS_TRIPLE s390x-linux-gnu)
set(MODIFREQ_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
