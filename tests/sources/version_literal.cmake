# cmake -DSOURCE_DIR=<tree> -DVERSION=<project version> -P version_literal.cmake
#
# Fails when a program's source spells the version out instead of taking it
# from internal/version.h (generated from project(VERSION)): a literal left
# behind stays at the old number after the next release. Tests and the
# worker images' tags (a version of their own) do not count.
string(REPLACE "." "\\." version_re "${VERSION}")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/cmd/*.cc" "${SOURCE_DIR}/cmd/*.h"
     "${SOURCE_DIR}/internal/*.cc" "${SOURCE_DIR}/internal/*.h"
     "${SOURCE_DIR}/bench/*.cc" "${SOURCE_DIR}/bench/*.h")
set(found "")
foreach(f IN LISTS sources)
  if(f MATCHES "_test(_util)?\\.(cc|h)$")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${f}" lines REGEX "${version_re}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "-worker:${version_re}")
      string(APPEND found "${f}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "version ${VERSION} spelled out; use kProjectVersion (internal/version.h):\n${found}")
endif()
