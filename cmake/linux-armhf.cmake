# 32-bit Raspberry Pi OS on ARMv7 and newer (Pi 2, 3, 4, Zero 2 W): Debian's
# armhf (debian-multiarch.cmake). The first Pi Zero and Pi 1 (ARMv6) cannot
# run it.
set(VX_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VX_QEMU_CPU arm)
# 64-bit file offsets and sizes, as the Debian package builds it
# (DEB_BUILD_MAINT_OPTIONS future=+lfs).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
