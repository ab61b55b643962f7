# Writes the source revision into a header at build time; rewrites it only when it changed.
# -DSRC=<source dir> -DOUT=<header>
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  # Built outside a git checkout: the version says so instead of naming a revision.
  set(rev "ohne-git")
endif()
set(content "#pragma once\n#define VTRO_REVISION \"${rev}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
