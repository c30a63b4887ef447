function(dororiruvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough)
  if(DORORIRUVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One static library per component: dororiruvi_component(NAME base SOURCES a.cpp LIBS ...)
function(dororiruvi_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(dr_${C_NAME} STATIC ${C_SOURCES})
  target_include_directories(dr_${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dr_${C_NAME} PUBLIC ${C_LIBS})
  dororiruvi_warnings(dr_${C_NAME})
endfunction()
