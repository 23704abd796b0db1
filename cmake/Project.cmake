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

# project_add_resources(TARGET script.rc)
# Compiles a resource script into the target's ".rsrc" section.
function(project_add_resources target script)
  get_filename_component(script ${script} ABSOLUTE)
  get_filename_component(stem ${script} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_rsrc.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND resource_compiler ${script} ${out} ${out}.d
    DEPENDS ${script} resource_compiler
    DEPFILE ${out}.d
    COMMENT "Compiling resources ${stem}.rc for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# project_add_module(NAME SOURCES a.cpp ... [LIBS lib ...] [RESOURCES script.rc])
# A module with its Windows file name, ELF inside: NAME ending in .EXE is a
# program, any other (.DLL, .VXD) a shared object. Its symbols are hidden and
# bound to itself (-Bsymbolic); WIN32_EXPORT functions are its exports.
function(project_add_module name)
  cmake_parse_arguments(M "" "RESOURCES" "SOURCES;LIBS" ${ARGN})
  string(TOUPPER ${name} upper)
  if(upper MATCHES "\\.EXE$")
    add_executable(${name} ${M_SOURCES})
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  else()
    add_library(${name} SHARED ${M_SOURCES})
    set_target_properties(${name} PROPERTIES NO_SONAME ON)
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  endif()
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ""
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE win32 ${M_LIBS} Threads::Threads)
  if(M_RESOURCES)
    project_add_resources(${name} ${M_RESOURCES})
  endif()
endfunction()
