# Cross-compiles talvoro-node for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix): the POSIX thread model, so that std::thread,
# std::mutex and std::condition_variable work; C++20 like the other builds.
# Every program is linked statically (-static: libstdc++, libgcc, winpthreads
# and the dependencies), so that it needs no DLL beyond those Windows ships.
#
# The libraries come from the dependency prefix that scripts/windows-deps.sh
# builds from Debian's source packages (outside the clone, reused while the
# versions stay the same); CMakeLists.txt finds it (cmake/windows-deps.cmake).
#
# The test programs run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is
# cmake/wine-run.sh, which gives every run of the tests one Wine prefix of
# its own in the build directory (see that script).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TALVORO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVORO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVORO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVORO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TALVORO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TALVORO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers only from the MinGW sysroot and the dependency
# prefix (CMAKE_FIND_ROOT_PATH gains it in cmake/windows-deps.cmake), never
# from the build machine's /usr; programs (ccache, pkg-config, wine) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVORO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs: no libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll next to the exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Static libraries found first where a prefix holds both.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
