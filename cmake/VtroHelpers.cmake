# vtro_library(NAME SOURCES ... [DEPS ...])
#   A module library vtro_NAME whose public include root is src/ (headers are included
#   as "NAME/header.h").
function(vtro_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vtro_${name} STATIC ${A_SOURCES})
  target_include_directories(vtro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vtro_${name} PUBLIC ${A_DEPS})
endfunction()

# vtro_test(NAME [PG] [POSIX] SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with ctest. PG marks tests that use the shared
#   PostgreSQL cluster of scripts/test (VTRO_TEST_PG_* in the environment); they share
#   cluster-wide roles and therefore never run in parallel with each other. POSIX marks tests
#   that check the Linux realisation itself (file modes, ACLs, fork, signals): the Windows
#   build leaves them out.
function(vtro_test name)
  cmake_parse_arguments(A "PG;POSIX" "" "SOURCES;DEPS" ${ARGN})
  if(A_POSIX AND WIN32)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    # Under wine each test program is one ctest test that runs all of its tests: a start of a
    # Windows program costs a second or more, and an occasional start of wine hangs at exit,
    # which a listing at build time could not survive (scripts/test-windows repeats a test
    # that ran into its time limit).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    if(A_PG)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK postgres)
    endif()
  elseif(A_PG)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RESOURCE_LOCK postgres)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
