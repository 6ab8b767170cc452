# orvik_test(NAME [OWN_MAIN] SOURCES... LIBS ... [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value...]
#            [PREFIX name.])
# One GoogleTest executable, registered with CTest test by test; PREFIX tells
# its tests apart from another executable's built from the same sources.
include(GoogleTest)
function(orvik_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    ORVIK_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ORVIK_APP_DIR="${ORVIK_APP_DIR}"
    ORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(T_ENVIRONMENT_PROPERTY "")
  if(T_ENVIRONMENT)
    set(T_ENVIRONMENT_PROPERTY ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_ENVIRONMENT_PROPERTY} TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
