# The hardening every program and library of the connector is built with:
# what Debian's dpkg-buildflags gives for hardening=+all on Linux (and the
# two x86/arm flags newer Debian adds), and on Windows what MinGW-w64 offers
# of the same. It applies to every build type, tests included; only the
# fortified functions need optimisation, and they stay out of the sanitizer
# and fuzzing builds, whose own checks cover the same calls and which do not
# combine well with them.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Stack protector on every function with an array or an address taken, and
# format strings that are not literals refused.
add_compile_options(-fstack-protector-strong -Werror=format-security)

if(NOT VX_SANITIZE AND NOT VX_BUILD_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

if(WIN32)
  # Relocatable at a random address anywhere in the 64-bit space, data never
  # executable (binutils sets these by default now; written down so that an
  # older linker cannot drop them). Windows probes every large stack frame
  # already, so stack-clash protection adds nothing; MinGW's GCC has no
  # control-flow guard.
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  # The stack protector's and the fortified functions' runtime, linked in: the
  # programs need no MinGW DLL of their own (GCC would link libssp-0.dll).
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -l:libssp.a")
else()
  # Position-independent programs, relocations read-only and bound at start
  # (full RELRO).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "VX_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      add_compile_options(${flag})
    endif()
  endforeach()
endif()
