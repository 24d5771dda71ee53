# Cross build for Linux on another processor with Debian's cross compilers,
# included by the toolchain file of each processor, which sets
# MODIFREQ_CROSS_TRIPLE, MODIFREQ_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR
# (apt-get install g++-<triple> qemu-user). Programs and tests built here run
# on the build machine through qemu-user, or directly when MODIFREQ_CROSS_QEMU
# is empty.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${MODIFREQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MODIFREQ_CROSS_TRIPLE}-g++)
if(MODIFREQ_CROSS_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MODIFREQ_CROSS_QEMU} -L /usr/${MODIFREQ_CROSS_TRIPLE})
endif()

# Libraries and headers from the target's tree only, programs from the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MODIFREQ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
