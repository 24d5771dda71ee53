# Cross build for 32-bit Arm Linux with VFP (armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MODIFREQ_CROSS_TRIPLE arm-linux-gnueabihf)
set(MODIFREQ_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
