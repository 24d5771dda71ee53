# Cross build for 32-bit x86 Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# An x86-64 kernel runs the programs itself; linked statically, they need none
# of the target's libraries installed. (Under qemu-i386, a forked child of
# the tests hangs.)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MODIFREQ_CROSS_TRIPLE i686-linux-gnu)
set(MODIFREQ_CROSS_QEMU "")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
