# Cross-builds for another Linux architecture with Debian's cross compiler
# and that architecture's multiarch libraries (installed beside the machine's
# own in /usr/lib/TRIPLET by tools/install-deps.sh --cross ARCH). Included by
# linux-arm64.cmake and linux-armhf.cmake, which set VX_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and VX_QEMU_CPU. Programs built this way run under
# qemu-user-static: through binfmt (tools/cross-test.sh registers it), so
# that the programs the tests start run too, and as the emulator CMake puts
# before each test program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VX_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VX_TRIPLET})
# The architecture's own pkg-config (pkgconf:ARCH) reads only its .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${VX_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config")

# No find root path: the multiarch libraries live in the machine's own
# /usr/lib/TRIPLET, which CMAKE_LIBRARY_ARCHITECTURE puts first, and the
# architecture-independent headers (nlohmann-json, CLI11) in /usr/include.

# Without -L: the emulator takes the multiarch loader and C library of
# /usr/lib/TRIPLET (with the cross toolchain's own under /usr/TRIPLET, every
# program that starts a thread hangs).
find_program(VX_QEMU qemu-${VX_QEMU_CPU}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_QEMU})
# Tests are listed when ctest runs them, not at every build under the
# emulator.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
