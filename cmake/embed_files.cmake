# Embeds files into a generated C++ source as a table of PageFile entries.
#
# Included: defines quillet_embed_files(OUTPUT <cpp> FUNCTION <name> BASE <dir> FILES <name>...).
# Run with -P: writes the source; used by the custom command the function adds.

function(_quillet_mime_type name out)
  get_filename_component(ext "${name}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: EMBED_OUTPUT, EMBED_FUNCTION, EMBED_BASE and EMBED_FILES (names joined by "|") come from -D.
  string(REPLACE "|" ";" EMBED_FILES "${EMBED_FILES}")
  set(body "// Generated when the program is built; do not edit.\n#include \"config/app_config.hpp\"\n\n#include <array>\n\nnamespace quillet {\nnamespace {\n")
  set(entries "")
  set(index 0)
  foreach(name IN LISTS EMBED_FILES)
    file(READ "${EMBED_BASE}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Bytes as a list of hexadecimal literals, with a line break every 32 bytes.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    _quillet_mime_type("${name}" type)
    string(APPEND body "const unsigned char k_file_${index}[${size} + 1] = {\n${bytes}0x00};\n")
    string(APPEND entries "    PageFile{\"${name}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(k_file_${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "}  // namespace\n\nPageFiles ${EMBED_FUNCTION}() {\n    static const std::array<PageFile, ${index}> files{\n${entries}    };\n    return files;\n}\n\n}  // namespace quillet\n")
  file(WRITE "${EMBED_OUTPUT}.new" "${body}")
  file(COPY_FILE "${EMBED_OUTPUT}.new" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${EMBED_OUTPUT}.new")
  return()
endif()

set(_QUILLET_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Files that do not exist yet are left out; the folder itself is a configure
# dependency, so adding one of them later re-runs CMake and embeds it.
function(quillet_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION;BASE" "FILES" ${ARGN})
  set(present "")
  set(depends "")
  foreach(name IN LISTS E_FILES)
    if(EXISTS "${E_BASE}/${name}")
      list(APPEND present "${name}")
      list(APPEND depends "${E_BASE}/${name}")
    endif()
  endforeach()
  if(EXISTS "${E_BASE}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${E_BASE}")
  endif()
  string(REPLACE ";" "|" present_arg "${present}")
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} "-DEMBED_OUTPUT=${E_OUTPUT}" "-DEMBED_FUNCTION=${E_FUNCTION}"
            "-DEMBED_BASE=${E_BASE}" "-DEMBED_FILES=${present_arg}" -P "${_QUILLET_EMBED_SCRIPT}"
    DEPENDS ${depends} "${_QUILLET_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_FUNCTION} files"
    VERBATIM)
endfunction()
