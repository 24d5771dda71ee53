# Cross build for 64-bit RISC-V Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MODIFREQ_CROSS_TRIPLE riscv64-linux-gnu)
set(MODIFREQ_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
