# kv_module(NAME <name> [UNITY] SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   Builds the static library kv_<name>; headers are included as "<dir>/file.h", where <dir>
#   is the module's folder under src/ ("base", "tools/system"). A module's include path holds
#   only its own folder and those of the modules it links, so an upward include (a lower
#   module reaching into a higher one) does not compile.
# kv_test(NAME <name> [UNITY] SOURCES ... DEPS ... [LABELS unit|integration|gui] [ENV ...])
#   Builds a GoogleTest program and registers its cases with ctest under the given label.
# UNITY compiles the target's files in batches (CMake unity build): the shared headers (JSON,
#   fmt, GoogleTest) are parsed once per batch instead of once per file, which is most of a
#   file's compile time. Only for targets whose files share no name in an anonymous namespace
#   or a `static` at namespace scope; KV_UNITY=OFF compiles every file on its own again.
option(KV_UNITY "Compile the targets marked UNITY in batches" ON)
# The tests' own code (test programs, fakes, fuzz replays) in the optimised build: -Og compiles
# in about half of -O3's time (less than -O2's) and still runs fast; the modules under test keep the preset's
# level. Empty keeps the preset's level everywhere (the bench preset, whose fakes it measures
# beside the code). g++ 12 at -Og reports variables inside libstdc++ as maybe uninitialised
# where they are not; the modules' own code keeps that warning at the preset's level.
set(KV_TEST_CODE_OPT "-Og" CACHE STRING "Optimisation of the tests' own code in non-debug builds")

# In a batch every file but the first is an included one, where g++ warns about a type that
# uses another file's anonymous namespace; within one batch that is no fault.
function(_kv_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
function(kv_test_code)
  if(KV_TEST_CODE_OPT)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${KV_TEST_CODE_OPT}>
                             $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
    endforeach()
  endif()
endfunction()

function(kv_module)
  cmake_parse_arguments(M "UNITY" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(kv_${M_NAME} STATIC ${M_SOURCES})
  if(M_UNITY AND KV_UNITY)
    _kv_unity(kv_${M_NAME})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(inc ${PROJECT_BINARY_DIR}/include/${M_NAME})
  get_filename_component(parent ${inc}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${rel} SYMBOLIC)
  target_include_directories(kv_${M_NAME} PUBLIC ${inc} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kv_${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  set_target_properties(kv_${M_NAME} PROPERTIES KV_MODULE_DIR "${rel}")
  set_property(GLOBAL APPEND PROPERTY KV_FENCE_MODULES kv_${M_NAME})
endfunction()

function(kv_test)
  cmake_parse_arguments(T "UNITY" "NAME" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_UNITY AND KV_UNITY)
    _kv_unity(${T_NAME})
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_FENCE_TESTS ${T_NAME})
  kv_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Test-only settings live here, so a module never names a test target that may be off.
  target_compile_definitions(${T_NAME} PRIVATE KV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # No test reaches an outside host: the built-in web-search MCP and messaging-platform addresses point at a closed
  # loopback port unless a test sets its own.
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "KELVANTO_WEBSEARCH_MCP_URL=http://127.0.0.1:9/mcp;KELVANTO_DINGTALK_API_URL=http://127.0.0.1:9;${T_ENV}")
endfunction()
