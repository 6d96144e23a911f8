# kv_module(NAME <name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   Builds the static library kv_<name>; headers are included as "<dir>/file.h", where <dir>
#   is the module's folder under src/ ("base", "tools/system"). A module's include path holds
#   only its own folder and those of the modules it links, so an upward include (a lower
#   module reaching into a higher one) does not compile.
# kv_test(NAME <name> SOURCES ... DEPS ... [LABELS unit|integration|gui] [ENV ...])
#   Builds a GoogleTest program and registers its cases with ctest under the given label.
function(kv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(kv_${M_NAME} STATIC ${M_SOURCES})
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
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KV_FENCE_TESTS ${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Test-only settings live here, so a module never names a test target that may be off.
  target_compile_definitions(${T_NAME} PRIVATE KV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}")
endfunction()
