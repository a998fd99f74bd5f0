# cmake -DOUT=header -DDIR=dir -DFILES=a.html,b.js -DNAMES=kA,kB -DNAMESPACE=ns
#       -DORIGIN=path -P embed.cmake
# writes the files of dir into a C++ header as string constants (each file
# under the name at its place in NAMES, in namespace NAMESPACE), so that a
# program carries its page with nothing to install beside it. ORIGIN names
# the folder in the header's first line.
string(REPLACE "," ";" files "${FILES}")
string(REPLACE "," ";" names "${NAMES}")
set(text "// Generated from ${ORIGIN} by embed.cmake: do not edit.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
foreach(file name IN ZIP_LISTS files names)
  file(READ "${DIR}/${file}" content)
  string(FIND "${content}" ")embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${DIR}/${file} contains the raw string's end )embedded\"")
  endif()
  string(APPEND text "inline constexpr std::string_view ${name} = R\"embedded(${content})embedded\";\n\n")
endforeach()
string(APPEND text "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}" "${text}")
