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
#   A GoogleTest executable registered with ctest. PG marks tests that use the PostgreSQL test
#   cluster of scripts/test (VTRO_TEST_PG_* in the environment). Its roles belong to the whole
#   server, so two such tests never share one cluster at the same time: on Linux each takes one
#   of the clusters that scripts/test starts per parallel job (ctest resource "pg", handed over
#   by scripts/testlauf); under wine they share one cluster and run one at a time. POSIX marks
#   tests that check the Linux realisation itself (file modes, ACLs, fork, signals): the
#   Windows build leaves them out. WINDOWS_FILTER (a --gtest_filter value) limits the Windows
#   build to the cases that are portable; the kit's runner passes the same filter.
#   On Linux every test starts through scripts/testlauf, which gives it (as root) a private
#   /run/lock, so that the single-instance lock of a `run` it starts is its own.
function(vtro_test name)
  cmake_parse_arguments(A "PG;POSIX" "WINDOWS_FILTER" "SOURCES;DEPS" ${ARGN})
  if(A_POSIX AND WIN32)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # Every test has the shared test support (tests/testhilfe) at hand.
  target_link_libraries(${name} PRIVATE ${A_DEPS} vtro_testhilfe GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    # Under wine each test program is one ctest test that runs all of its tests: a start of a
    # Windows program costs a second or more, and an occasional start of wine hangs at exit,
    # which a listing at build time could not survive (scripts/test-windows repeats a test
    # that ran into its time limit).
    set(argumente "")
    if(A_WINDOWS_FILTER)
      set(argumente "--gtest_filter=${A_WINDOWS_FILTER}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${argumente})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    # The host test kit (scripts/paket-windows) packs every test program with its runner.
    set(art -)
    if(A_PG)
      set(art pg)
    endif()
    set_property(GLOBAL APPEND PROPERTY VTRO_PRUEFLISTE "${name} ${art} $<TARGET_FILE:${name}> ${argumente}")
    if(A_PG)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK postgres)
    endif()
  elseif(A_PG)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/testlauf;pg")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RESOURCE_GROUPS pg:1)
  else()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/testlauf;ohne")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# vtro_pruefbeilage(TARGET)
#   A program that a Windows test starts (it looks for it beside itself first): packed into the
#   host test kit beside the test programs.
function(vtro_pruefbeilage ziel)
  set_property(GLOBAL APPEND PROPERTY VTRO_PRUEFLISTE "${ziel} beilage $<TARGET_FILE:${ziel}> ")
endfunction()
