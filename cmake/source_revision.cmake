# Writes the header that gives the build description its source revision:
#   #define ZQ_SOURCE_REVISION "<40 hexadecimal digits>"
# taken from git when SOURCE_DIR is the top of a checkout, else "unknown"
# padded with zeros to the same 40 characters (a tarball, a tree without
# git, or a tree that only sits inside some other repository).
#
# Run at every build (cmake -P), so a new commit reaches the next build
# without configuring again; the header is rewritten only when its text
# changes, so an unchanged revision recompiles nothing.
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DGIT=<git>] -P source_revision.cmake

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "source_revision.cmake: SOURCE_DIR and OUTPUT are required")
endif()

set(revision "unknown000000000000000000000000000000000")
if(NOT GIT)
  find_program(GIT git)
endif()
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE topStatus ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(topStatus EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  if(topStatus EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE headStatus ERROR_QUIET)
    if(headStatus EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      string(LENGTH "${head}" headLength)
      if(headLength EQUAL 40)
        set(revision "${head}")
      endif()
    endif()
  endif()
endif()

set(text "#pragma once\n#define ZQ_SOURCE_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
