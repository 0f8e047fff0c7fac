# 64-bit Raspberry Pi OS and other arm64 Debian systems (debian-multiarch.cmake).
set(VX_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VX_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
