find_package(GTest REQUIRED)

# dororiruvi_test(NAME config SOURCES config_test.cpp LIBS dr_config LABELS unit tsan)
# Every test binary is one ctest entry; labels pick what the sanitizer runs repeat.
function(dororiruvi_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  dororiruvi_warnings(test_${T_NAME})
  add_test(NAME ${T_NAME} COMMAND test_${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "DORORIRUVI_BINARY=$<TARGET_FILE:dororiruvi>;DORORIRUVI_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()
