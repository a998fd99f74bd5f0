# The Windows build's libraries (preset windows), from the prefix that
# scripts/windows-deps.sh builds from Debian's source packages: static
# OpenSSL, libcurl, libyaml, utf8proc, SQLite, GoogleTest, and links to the installed
# header-only libraries (nlohmann JSON, tl::expected, Boost). The targets made
# here carry the names the Linux build gets from find_package and pkg-config,
# so the libraries' own CMakeLists.txt stay the same for both systems.
#
# TALVORO_WINDOWS_DEPS names another prefix; empty, the one the last run of
# scripts/windows-deps.sh built (asked anew at every configure, so that a
# rebuilt prefix is picked up).
set(TALVORO_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries (empty: the one scripts/windows-deps.sh built)")
if(TALVORO_WINDOWS_DEPS)
  set(windows_deps ${TALVORO_WINDOWS_DEPS})
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh --print-prefix
                  OUTPUT_VARIABLE windows_deps ERROR_VARIABLE windows_deps_error
                  RESULT_VARIABLE windows_deps_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT windows_deps_status EQUAL 0)
    message(FATAL_ERROR "${windows_deps_error}")
  endif()
endif()
if(NOT EXISTS ${windows_deps}/manifest)
  message(FATAL_ERROR "${windows_deps} holds no built Windows libraries: run scripts/install-deps.sh --windows")
endif()
message(STATUS "Windows libraries: ${windows_deps}")

# Searched like the MinGW sysroot (the toolchain file allows nothing else).
list(APPEND CMAKE_FIND_ROOT_PATH ${windows_deps})

# Windows 10 and later: the API level the platform code and Asio may use.
# NOMINMAX keeps <windows.h> from defining min and max as macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# What the static libraries need from Windows itself (all of it ships with
# Windows): sockets, the certificate store, the random number generator.
set(TALVORO_WINDOWS_SYSTEM_LIBS ws2_32 crypt32 bcrypt advapi32 user32)

set(OPENSSL_ROOT_DIR ${windows_deps})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
             INTERFACE_LINK_LIBRARIES ${TALVORO_WINDOWS_SYSTEM_LIBS})

find_library(TALVORO_CURL_LIBRARY NAMES libcurl.a PATHS ${windows_deps}/lib REQUIRED
             NO_DEFAULT_PATH)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TALVORO_CURL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${windows_deps}/include
  # curl.h declares its functions dllimport unless told the library is static.
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;${TALVORO_WINDOWS_SYSTEM_LIBS}")

# Only the prefix's pkg-config files (yaml-0.1, libutf8proc; their Cflags
# carry the static libraries' defines), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${windows_deps}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# SQLite under the name FindSQLite3 gives it on Linux.
pkg_check_modules(TALVORO_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(SQLite::SQLite3 INTERFACE IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::TALVORO_SQLITE3)

# Header-only libraries: the prefix's include directory links to their
# directories in /usr/include, and to nothing else there.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${windows_deps}/include)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${windows_deps}/include
  # Asio's sockets; Boost's automatic linking is MSVC's only.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock"
  INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
# tl::expected by its include path, as on Linux; not a cached search, so
# that another prefix is never mixed with a stale one.
set(TL_EXPECTED_INCLUDE_DIR ${windows_deps}/include)
if(NOT EXISTS ${TL_EXPECTED_INCLUDE_DIR}/tl/expected.hpp)
  message(FATAL_ERROR "${TL_EXPECTED_INCLUDE_DIR}/tl/expected.hpp is missing: run scripts/install-deps.sh --windows")
endif()
# The prefix's headers are other projects' (as /usr/include is on Linux):
# their warnings are not this build's.
include_directories(SYSTEM ${windows_deps}/include)

set(GTest_DIR ${windows_deps}/lib/cmake/GTest)
