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
  # Under wine the first start of a program can take long while the wine server comes up.
  set(frist 60)
  if(WIN32)
    set(frist 180)
  endif()
  if(A_PG)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${frist} PROPERTIES TIMEOUT 600 RESOURCE_LOCK postgres)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${frist} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
