find_package(GTest REQUIRED)

# Tests that need a tool this machine lacks: a warning when a developer configures, an error
# naming the install command when every test must run (DORORIRUVI_REQUIRE_TESTS). The caller
# returns after it.
function(dororiruvi_tests_need what install)
  if(DORORIRUVI_REQUIRE_TESTS)
    message(FATAL_ERROR "tests cannot run: ${what}; install it with: ${install}")
  endif()
  message(WARNING "tests skipped: ${what} (install it with: ${install})")
endfunction()

# dororiruvi_test(NAME config SOURCES config_test.cpp LIBS dr_config LABELS unit tsan)
# Every test binary is one ctest entry; labels pick what the sanitizer runs repeat.
function(dororiruvi_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  dororiruvi_sources_present(_ok ${T_SOURCES})
  if(NOT _ok)
    return()
  endif()
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A test reaches the headers of the components it links, and the shared test helpers.
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  dororiruvi_warnings(test_${T_NAME})
  # g++ 12 at -O3 reports false -Wrestrict warnings inside std::string wherever test code builds
  # ids such as "p" + std::to_string(k) (GCC bug 105329), and false -Wnull-dereference warnings
  # inside the JSON and Asio headers once their calls are inlined into test bodies. The service's
  # own code keeps both warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(test_${T_NAME} PRIVATE -Wno-restrict -Wno-null-dereference)
  endif()
  add_test(NAME ${T_NAME} COMMAND test_${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "DORORIRUVI_BINARY=$<TARGET_FILE:dororiruvi>;DORORIRUVI_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()
