# The include rules that the layer views (cmake/layers.cmake) cannot see,
# checked over the source tree (ctest runs it as include_rules):
#   - no #include names a path with "..", or one from the top of the tree
#     ("src/...", "include/..."): a layer's header is reached only by its
#     "internal/<layer>/x.h" or "mailstor/<area>/x.h" spelling, never around
#     the views (the programs and the tests have the top of the tree on their
#     include path, for "tools/..." and "support/...");
#   - outside src/, tests/ and bench/ (which measures the layers' insides as
#     tests test them) nothing includes an "internal/..." header: the
#     installed headers (include/) and the programs (tools/) stand on the
#     installed interface alone; an installed header includes, in quotes,
#     only other installed headers ("mailstor/...");
#   - every .cc file in a layer's directory is one of the layer's SOURCES in
#     src/layers.cmake (or named in CMakeLists.txt, as the shared library's
#     entry is), so that no file is left out of the build unnoticed.
#
#   cmake -DSOURCE_DIR=<top of the tree> -P cmake/check_includes.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<top of the tree> -P check_includes.cmake")
endif()

set(faults "")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc
  ${SOURCE_DIR}/include/*.h
  ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cc
  ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cc
  ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.cc)
list(SORT sources)

foreach(f IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(inside_layers OFF)
  if(f MATCHES "^(src|tests|bench)/")
    set(inside_layers ON)
  endif()
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" name "${line}")
    if(name MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND faults "  ${f}: #include \"${name}\" goes up a directory; use the header's own spelling\n")
    endif()
    if(name MATCHES "^(src|include)/")
      string(APPEND faults "  ${f}: #include \"${name}\" reaches around the layer views; use the header's own spelling\n")
    endif()
    if(f MATCHES "^include/" AND line MATCHES "\"" AND NOT name MATCHES "^(mailstor|internal)/")
      string(APPEND faults "  ${f}: #include \"${name}\" is not an installed header; an installed header includes only \"mailstor/...\"\n")
    endif()
    if(name MATCHES "^internal/" AND NOT inside_layers)
      string(APPEND faults "  ${f}: #include \"${name}\" is a layer's private header; outside src/, tests/ and bench/ only installed headers (mailstor/...) may be included\n")
    endif()
  endforeach()
endforeach()

# The layers as src/layers.cmake declares them, read with a stand-in for
# mailstor_layer that only records each layer's directory and sources.
set(MAILSTOR_RES_CC generated)
function(mailstor_layer)
  cmake_parse_arguments(PARSE_ARGV 0 L "" "NAME;DIR" "SOURCES;INTERFACE;PUBLIC;DEPENDS;LIBS")
  set_property(GLOBAL APPEND PROPERTY CHECK_LAYERS ${L_NAME})
  set_property(GLOBAL PROPERTY CHECK_DIR_${L_NAME} ${L_DIR})
  set_property(GLOBAL PROPERTY CHECK_SOURCES_${L_NAME} ${L_SOURCES})
endfunction()
include(${SOURCE_DIR}/src/layers.cmake)
file(READ ${SOURCE_DIR}/CMakeLists.txt top_cmake)

get_property(layers GLOBAL PROPERTY CHECK_LAYERS)
foreach(layer IN LISTS layers)
  get_property(dir GLOBAL PROPERTY CHECK_DIR_${layer})
  get_property(listed GLOBAL PROPERTY CHECK_SOURCES_${layer})
  file(GLOB present RELATIVE ${SOURCE_DIR}/${dir} ${SOURCE_DIR}/${dir}/*.cc)
  foreach(s IN LISTS present)
    if(NOT s IN_LIST listed)
      string(FIND "${top_cmake}" "${dir}/${s}" at)
      if(at EQUAL -1)
        string(APPEND faults "  ${dir}/${s}: not among the SOURCES of layer ${layer} in src/layers.cmake, so it is not built\n")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "include rules broken:\n${faults}")
endif()
list(LENGTH sources n)
message(STATUS "include rules hold in ${n} files")
