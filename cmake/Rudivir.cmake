# Helpers that every engine library uses.
#
#   rudivir_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#     Builds the static library rudivir_<name> (alias rudivir::<name>) from the
#     sources of src/<name>/. Headers sit beside the sources and are included as
#     "<name>/<file>.h" from the src/ root.
#
#   rudivir_tests(<name> SOURCES ... [DEPS ...])
#     Builds one GoogleTest binary, <name>_tests, and registers its cases with ctest.
function(rudivir_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(rudivir_${name} STATIC ${ARG_SOURCES})
  add_library(rudivir::${name} ALIAS rudivir_${name})
  target_include_directories(rudivir_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(rudivir_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(rudivir_tests name)
  if(NOT RUDIVIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()
