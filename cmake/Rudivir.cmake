# Helpers that every engine library uses.
#
#   rudivir_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
#     Builds the static library rudivir_<name> (alias rudivir::<name>) from every
#     .cpp below src/<name>/ except those under tests/ and fuzz/, and except those of a
#     subfolder holding a CMakeLists.txt of its own: that subfolder is a library of its
#     own, which the parent adds with add_subdirectory. Headers sit beside the sources
#     and are included from the src/ root as "<name>/<file>.h".
#
#   rudivir_tests(<name> [DEPS ...] [LABELS ...])
#     Builds one GoogleTest binary, <name>_tests, from src/<name>/tests/*_test.cpp
#     and registers its cases with ctest (label "unit" unless LABELS says otherwise).
function(rudivir_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz|bench|soak)/")
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(nested IN LISTS nested_lists)
    get_filename_component(nested_dir "${nested}" DIRECTORY)
    set(kept "")
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${nested_dir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  if(NOT sources)
    # A library of headers only (or one whose first source is still to come).
    add_library(rudivir_${name} INTERFACE)
    add_library(rudivir::${name} ALIAS rudivir_${name})
    target_include_directories(rudivir_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(rudivir_${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(rudivir_${name} STATIC ${sources})
  add_library(rudivir::${name} ALIAS rudivir_${name})
  target_include_directories(rudivir_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(rudivir_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# A hung C++ test fails alone after this many seconds instead of holding the run: far above
# the longest case on a loaded machine. The soak run sets its own.
set(RUDIVIR_TEST_TIMEOUT 600)

function(rudivir_tests name)
  if(NOT RUDIVIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  # tests/peers/ holds programs that tests start as separate processes.
  list(FILTER sources EXCLUDE REGEX "/tests/peers/")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE rudivir::${name} ${ARG_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${RUDIVIR_TEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
