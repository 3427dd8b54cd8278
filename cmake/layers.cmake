# The library is built as a stack of layers, one static library each, and an
# include is only found where the layering allows it:
#
#   - a layer's own sources see every header of the layer, spelt
#     "internal/<layer>/name.h";
#   - the layers above it see only the headers it lists as its INTERFACE,
#     under the same spelling;
#   - of the installed headers (include/mailstor), a layer sees its own
#     (PUBLIC) and those of the layers below it.
#
# Each view is a directory of links made at configure time under
# build/layers/<layer>/, so an upward include, or an include of another
# layer's private header, fails to compile instead of waiting for a review.

set(MAILSTOR_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

function(mailstor_link_into dir from name)
  get_filename_component(parent ${dir}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${from} ${dir}/${name} SYMBOLIC)
endfunction()

# mailstor_layer(NAME n DIR d SOURCES … [INTERFACE h…] [PUBLIC h…] [DEPENDS layer…] [LIBS lib…])
function(mailstor_layer)
  cmake_parse_arguments(PARSE_ARGV 0 L "" "NAME;DIR" "SOURCES;INTERFACE;PUBLIC;DEPENDS;LIBS")
  set(root ${MAILSTOR_LAYER_ROOT}/${L_NAME})
  file(REMOVE_RECURSE ${root})
  set(dir ${CMAKE_SOURCE_DIR}/${L_DIR})
  mailstor_link_into(${root}/own ${dir} internal/${L_NAME})
  file(MAKE_DIRECTORY ${root}/up ${root}/pub)
  foreach(h IN LISTS L_INTERFACE)
    if(NOT EXISTS ${dir}/${h})
      message(FATAL_ERROR "layer ${L_NAME}: no interface header ${L_DIR}/${h}")
    endif()
    mailstor_link_into(${root}/up ${dir}/${h} internal/${L_NAME}/${h})
  endforeach()
  foreach(h IN LISTS L_PUBLIC)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/include/mailstor/${h})
      message(FATAL_ERROR "layer ${L_NAME}: no public header include/mailstor/${h}")
    endif()
    mailstor_link_into(${root}/pub ${CMAKE_SOURCE_DIR}/include/mailstor/${h} mailstor/${h})
  endforeach()
  # Sources are named relative to the layer's directory; generated ones whole.
  set(sources)
  foreach(s IN LISTS L_SOURCES)
    if(IS_ABSOLUTE ${s})
      list(APPEND sources ${s})
    else()
      list(APPEND sources ${dir}/${s})
    endif()
  endforeach()
  list(TRANSFORM L_DEPENDS PREPEND mailstor_)
  add_library(mailstor_${L_NAME} STATIC ${sources})
  target_include_directories(mailstor_${L_NAME} PRIVATE ${root}/own PUBLIC ${root}/up ${root}/pub)
  target_link_libraries(mailstor_${L_NAME} PUBLIC ${L_DEPENDS} ${L_LIBS})
  # Only what the public headers declare is exported (mailstor/export.h).
  set_target_properties(mailstor_${L_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY MAILSTOR_LAYERS mailstor_${L_NAME})
  set_property(GLOBAL APPEND PROPERTY MAILSTOR_LAYER_OWN_VIEWS ${root}/own)
endfunction()
