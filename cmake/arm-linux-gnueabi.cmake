# Cross toolchain: Debian's armel compiler (soft-float, ARM state). Unit tests built with it run
# under qemu-arm with the armel C library as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_ASM_COMPILER arm-linux-gnueabi-gcc)
set(OVREL_ARM_SYSROOT /usr/arm-linux-gnueabi CACHE PATH "armel C library root for qemu-arm")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${OVREL_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
