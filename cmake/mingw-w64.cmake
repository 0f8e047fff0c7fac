# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads
# flavour: the win32 one has no std::mutex or std::thread).
#
# The Windows libraries (OpenSSL, curl, SQLite, libzip, mosquitto, GoogleTest,
# Qt) live under one install prefix that tools/windows.sh builds: give it as
# VX_WINDOWS_PREFIX (cache variable or environment). Test programs run under
# wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VX_MINGW}-windres)
find_program(VX_MINGW_AR ${VX_MINGW}-gcc-ar-posix REQUIRED)
find_program(VX_MINGW_RANLIB ${VX_MINGW}-gcc-ranlib-posix REQUIRED)
set(CMAKE_AR ${VX_MINGW_AR} CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VX_MINGW_RANLIB} CACHE FILEPATH "Archive indexer")

if(NOT VX_WINDOWS_PREFIX AND DEFINED ENV{VX_WINDOWS_PREFIX})
  set(VX_WINDOWS_PREFIX "$ENV{VX_WINDOWS_PREFIX}")
endif()
set(VX_WINDOWS_PREFIX "${VX_WINDOWS_PREFIX}" CACHE PATH "Install prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_WINDOWS_PREFIX)

# Libraries, headers and CMake packages come only from the MinGW sysroot and
# the Windows prefix, never from the Linux system; programs (moc, pkg-config)
# are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${VX_MINGW} ${VX_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(VX_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VX_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Debian installs wine64 outside PATH.
find_program(VX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(VX_WINE64 NAMES wine64)
if(VX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_WINE64})
endif()
