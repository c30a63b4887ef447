function(dororiruvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
  if(DORORIRUVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
