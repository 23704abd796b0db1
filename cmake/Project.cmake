# Helpers shared by every folder of the project.

# The CTest label of a folder is its top-level folder: platform, hci, alert, ...
function(project_module_label out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# project_add_test(NAME SOURCES a.cpp ... LIBS lib ... [ENVIRONMENT VAR=value ...])
# A GoogleTest program; each test case becomes a CTest test labelled after
# the folder, so that `ctest -L platform` runs one module's tests.
function(project_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  project_module_label(label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS ${label} TIMEOUT 120 ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

# project_add_benchmark(NAME SOURCES a.cpp ... LIBS lib ...)
function(project_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
