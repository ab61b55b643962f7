# vtro_library(NAME SOURCES ... [DEPS ...])
#   A module library vtro_NAME whose public include root is src/ (headers are included
#   as "NAME/header.h").
function(vtro_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vtro_${name} STATIC ${A_SOURCES})
  target_include_directories(vtro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vtro_${name} PUBLIC ${A_DEPS})
endfunction()

# vtro_test(NAME [PG] SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with ctest. PG marks tests that use the shared
#   PostgreSQL cluster of scripts/test (VTRO_TEST_PG_* in the environment); they share
#   cluster-wide roles and therefore never run in parallel with each other.
function(vtro_test name)
  cmake_parse_arguments(A "PG" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_PG)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RESOURCE_LOCK postgres)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
