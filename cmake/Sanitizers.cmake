if(DORORIRUVI_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${DORORIRUVI_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("thread" IN_LIST _sanitizers)
    # ThreadSanitizer does not model the memory fences Asio puts around handler calls (g++
    # refuses them under -Werror=tsan); the scheduler's own locks already order those calls.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# The libFuzzer build of tests/fuzz (fuzz.sh): every source is traced per basic block, which
# tests/fuzz/coverage.cpp turns into the coverage libFuzzer reads.
option(DORORIRUVI_FUZZ "Build the libFuzzer targets of tests/fuzz (see tests/fuzz/fuzz.sh)" OFF)
if(DORORIRUVI_FUZZ)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()
