# Makes the Windows archive: talvoro-node-<version>-windows-amd64.zip holding
# one folder of that name with the program (its symbols stripped), README.md
# and licences/, the licence of the program and of every library linked into
# it. Run by the zip target (CMakeLists.txt beside this file) as
#   cmake -DEXE=... -DSTRIP=... -DSOURCE_DIR=... -DDEPS=... -DNAME=... -DOUT=... -P zip.cmake
#
# The libraries built from Debian's source packages (scripts/windows-deps.sh)
# take their licence from that package's debian/copyright, read from the
# source it built from; the header-only libraries and the MinGW-w64 runtime
# (libstdc++, winpthreads and the C runtime start-up, linked statically)
# from their installed Debian packages' copyright files.
foreach(var EXE STRIP SOURCE_DIR DEPS NAME OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "zip.cmake: ${var} not given")
  endif()
endforeach()

get_filename_component(stage_root ${OUT} DIRECTORY)
set(stage_root ${stage_root}/zip-stage)
set(stage ${stage_root}/${NAME})
file(REMOVE_RECURSE ${stage_root})
file(MAKE_DIRECTORY ${stage}/licences)

execute_process(COMMAND ${STRIP} -o ${stage}/talvoro-node.exe ${EXE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip.cmake: ${STRIP} failed on ${EXE}")
endif()
file(COPY ${SOURCE_DIR}/README.md DESTINATION ${stage})
file(COPY_FILE ${SOURCE_DIR}/packaging/debian/copyright ${stage}/licences/talvoro-node.txt)

# Built from source packages: the copyright file inside the package's
# debian.tar.xz, the one version the prefix's manifest names.
file(STRINGS ${DEPS}/manifest built)
foreach(line IN LISTS built)
  string(REGEX MATCH "^([^ ]+) (.+)$" m "${line}")
  set(name ${CMAKE_MATCH_1})
  set(version ${CMAKE_MATCH_2})
  if(name STREQUAL "googletest")
    continue()  # the tests' library, not in the program
  endif()
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")  # no epoch in file names
  set(tarball ${DEPS}/../sources/${name}/${name}_${version}.debian.tar.xz)
  if(NOT EXISTS ${tarball})
    message(FATAL_ERROR "zip.cmake: no ${tarball} for the licence of ${name}")
  endif()
  set(unpack ${stage_root}/unpack-${name})
  file(MAKE_DIRECTORY ${unpack})
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpack} PATTERNS debian/copyright)
  if(NOT EXISTS ${unpack}/debian/copyright)
    message(FATAL_ERROR "zip.cmake: ${tarball} holds no debian/copyright")
  endif()
  file(COPY_FILE ${unpack}/debian/copyright ${stage}/licences/${name}.txt)
  file(REMOVE_RECURSE ${unpack})
endforeach()

# Installed Debian packages: package name, and the file name in licences/.
foreach(pair "nlohmann-json3-dev;nlohmann-json" "libexpected-dev;tl-expected"
             "libboost1.81-dev;boost" "mingw-w64-common;mingw-w64-runtime"
             "gcc-mingw-w64-base;gcc-runtime")
  list(GET pair 0 package)
  list(GET pair 1 file_name)
  set(copyright /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "zip.cmake: ${copyright} missing (scripts/install-deps.sh --windows)")
  endif()
  file(COPY_FILE ${copyright} ${stage}/licences/${file_name}.txt)
endforeach()

file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip ${NAME}
                WORKING_DIRECTORY ${stage_root} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip.cmake: the archive ${OUT} could not be written")
endif()
file(REMOVE_RECURSE ${stage_root})
