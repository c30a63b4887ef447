# One static library per component, built from the folder that declares it:
#   dororiruvi_component(NAME state SOURCES state.cpp LIBS dr_base)
#
# A target sees a component's headers only by linking it. Each component publishes the headers
# of its own folder, under the names the code uses ("state/state.h"), from an include folder of
# its own in the build tree; nobody gets src/ as a whole. An include of a layer that is not
# linked, or that sits above, therefore fails to compile instead of working by accident.
#
# LIBS may name only components declared before this one (the layers below, in the order of
# DORORIRUVI_COMPONENTS) and outside libraries. HEADERS picks the published headers when two
# components share one folder; by default a component publishes every header of its folder that
# an earlier component of that folder has not. INTERNAL names the headers of the folder that only
# the component's own sources see: those that include Boost, curl or another library's headers,
# which DESIGN keeps out of every header another component can reach. They are never published.
function(dororiruvi_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;LIBS;HEADERS;INTERNAL" ${ARGN})
  dororiruvi_sources_present(_ok ${C_SOURCES})
  if(NOT _ok)
    return()
  endif()
  foreach(lib IN LISTS C_LIBS)
    if(lib MATCHES "^dr_" AND NOT TARGET ${lib})
      if(DORORIRUVI_STRICT)
        message(FATAL_ERROR "dr_${C_NAME} links ${lib}, which is not a component below it")
      endif()
      message(WARNING "skipping dr_${C_NAME}: ${lib} is not built")
      return()
    endif()
  endforeach()

  add_library(dr_${C_NAME} STATIC ${C_SOURCES})
  target_link_libraries(dr_${C_NAME} PUBLIC ${C_LIBS})
  dororiruvi_warnings(dr_${C_NAME})

  if(NOT C_HEADERS)
    file(GLOB C_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    get_property(_taken DIRECTORY PROPERTY DORORIRUVI_CLAIMED_HEADERS)
    if(_taken)
      list(REMOVE_ITEM C_HEADERS ${_taken})
    endif()
    if(C_INTERNAL)
      list(REMOVE_ITEM C_HEADERS ${C_INTERNAL})
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY DORORIRUVI_CLAIMED_HEADERS ${C_HEADERS} ${C_INTERNAL})

  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${PROJECT_BINARY_DIR}/include/dr_${C_NAME})
  dororiruvi_link_headers(${_root} ${_folder} ${C_HEADERS})
  target_include_directories(dr_${C_NAME} PUBLIC ${_root})
  if(C_INTERNAL)
    set(_internal ${PROJECT_BINARY_DIR}/include_internal/dr_${C_NAME})
    dororiruvi_link_headers(${_internal} ${_folder} ${C_INTERNAL})
    target_include_directories(dr_${C_NAME} PRIVATE ${_internal})
  endif()
endfunction()

# Links, not copies: an edited header is seen at once and errors point at the real file. The
# folder is made anew on every configure, so a header that left the source folder is gone.
function(dororiruvi_link_headers root folder)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
endfunction()

# A target whose sources are not all there fails the configure step; DORORIRUVI_STRICT=OFF
# skips such a target with a warning instead.
option(DORORIRUVI_STRICT "A target with missing sources fails the configure step" ON)
function(dororiruvi_sources_present out)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(DORORIRUVI_STRICT)
        message(FATAL_ERROR "missing source ${src}")
      endif()
      message(WARNING "skipping a target: ${src} does not exist")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()
