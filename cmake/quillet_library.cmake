# quillet_library(<name> PREFIX <prefix> SOURCES ... [HEADERS ...] [INTERNAL_HEADERS ...])
#
# One static library of the program. Its headers are included by their path
# under <prefix> ("lib/core/settings.hpp"). Each library has an include root
# of its own in the build tree that holds links to its HEADERS only, and a
# target sees just the roots of the libraries it links: an include from a
# layer that a library does not stand on fails to compile. INTERNAL_HEADERS
# are seen by the library's own sources and by `<name>_internals`, an
# interface target for the tests and fuzzers that reach inside.
#
# An interface library (no SOURCES) is made when INTERFACE is given.
function(quillet_library name)
  cmake_parse_arguments(L "INTERFACE" "PREFIX" "SOURCES;HEADERS;INTERNAL_HEADERS" ${ARGN})
  set(public_root ${PROJECT_BINARY_DIR}/include/${name})
  set(internal_root ${PROJECT_BINARY_DIR}/include/${name}-internal)
  file(REMOVE_RECURSE ${public_root} ${internal_root})
  file(MAKE_DIRECTORY ${public_root} ${internal_root})

  set(prefix "")
  if(L_PREFIX)
    set(prefix "${L_PREFIX}/")
  endif()
  foreach(header IN LISTS L_HEADERS L_INTERNAL_HEADERS)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${name}: no header ${header}")
    endif()
    set(roots ${internal_root})
    if(header IN_LIST L_HEADERS)
      list(APPEND roots ${public_root})
    endif()
    foreach(root IN LISTS roots)
      get_filename_component(folder ${root}/${prefix}${header} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${source} ${root}/${prefix}${header} SYMBOLIC)
    endforeach()
  endforeach()

  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${public_root})
  else()
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${public_root} PRIVATE ${internal_root})
    target_link_libraries(${name} PRIVATE quillet_warnings)
  endif()
  if(L_INTERNAL_HEADERS)
    add_library(${name}_internals INTERFACE)
    target_include_directories(${name}_internals INTERFACE ${internal_root})
    target_link_libraries(${name}_internals INTERFACE ${name})
  endif()
endfunction()
