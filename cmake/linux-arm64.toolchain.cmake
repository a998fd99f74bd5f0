# Cross-compiles talvoro-node for 64-bit Arm Linux (aarch64, Debian's
# "arm64") on an amd64 Debian machine: the compilers of
# crossbuild-essential-arm64, the libraries from Debian's multiarch :arm64
# -dev packages (/usr/lib/aarch64-linux-gnu; the headers that are the same
# for every architecture stay in /usr/include). scripts/install-deps.sh
# --arm64 installs both.
#
# The programs run on this machine under qemu-user (qemu-user-static), which
# CMake puts in front of every test program it runs: no binfmt registration
# is needed. The arm64 dynamic loader and libc that qemu uses come from
# libc6:arm64, which the -dev packages pull in (/lib/ld-linux-aarch64.so.1).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TALVORO_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TALVORO_CROSS_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${TALVORO_CROSS_TRIPLET}-g++-12)
set(CMAKE_AR ${TALVORO_CROSS_TRIPLET}-gcc-ar-12 CACHE FILEPATH "")
set(CMAKE_RANLIB ${TALVORO_CROSS_TRIPLET}-gcc-ranlib-12 CACHE FILEPATH "")
set(CMAKE_STRIP ${TALVORO_CROSS_TRIPLET}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVORO_CROSS_TRIPLET})

# Libraries, headers and CMake packages only from the cross compiler's own
# directory and /usr, where multiarch keeps each architecture's libraries in
# a directory of its own (lib/aarch64-linux-gnu); programs (ccache, the
# build's tools) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVORO_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 packages' .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TALVORO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")


find_program(TALVORO_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORO_QEMU_AARCH64})
