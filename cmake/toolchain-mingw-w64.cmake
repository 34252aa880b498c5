# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (the POSIX thread model,
# which std::thread, std::jthread and std::mutex need), against the static libraries that
# scripts/build-windows-deps builds. The dependency prefix comes from -DTARNWICK_WINDOWS_DEPS=
# or the environment variable of the same name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tarnwick_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tarnwick_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tarnwick_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tarnwick_triple}-windres)
# CMake does not derive the binutils prefix from a compiler named "...-gcc-posix".
find_program(CMAKE_AR ${_tarnwick_triple}-ar REQUIRED)
find_program(CMAKE_RANLIB ${_tarnwick_triple}-ranlib REQUIRED)

if(NOT TARNWICK_WINDOWS_DEPS AND DEFINED ENV{TARNWICK_WINDOWS_DEPS})
  set(TARNWICK_WINDOWS_DEPS "$ENV{TARNWICK_WINDOWS_DEPS}")
endif()
# try_compile projects (CMake's own checks) see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDOWS_DEPS)

# Libraries, headers and packages come only from the Windows prefix (and the toolchain's
# own sysroot), never from the host's /usr; programs (pkg-config, protoc...) from the host.
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_WINDOWS_DEPS} /usr/${_tarnwick_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine: gtest_discover_tests lists them and ctest runs them
# through it.
find_program(TARNWICK_WINE wine REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_WINE})

# Windows 10 APIs. GCC bug 54412: on Win64 the stack is only 16-byte aligned, yet GCC
# spills 32- and 64-byte vector registers (our AVX2/AVX-512 kernels) with aligned moves
# (vmovaps/vmovdqa) that fault on a misaligned slot. binutils 2.38 and later (Debian 12 has
# 2.40) can rewrite every aligned vector move into its unaligned twin at assembly time;
# on any CPU with AVX the unaligned form costs nothing when the address is aligned. This
# holds whatever GCC decides about stack realignment, unlike -mstackrealign.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-muse-unaligned-vector-move")
# -O0 with -static and C++23 does not link: libstdc++.a's type_info::operator== clashes with
# the inline C++23 definition that -O0 emits out of line. -Og inlines it.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# Fully static programs: libgcc, libstdc++ and winpthreads are linked in, so an .exe needs
# no DLL beside it (on Windows or in a bare Wine prefix).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
