# Writes the header that gives the build description its source revision
# and build time:
#   #define ZQ_SOURCE_REVISION "<40 hexadecimal digits>"
#   #define ZQ_BUILD_TIME "<Mon DD YYYY HH:MM:SS>"
# taken from git when SOURCE_DIR is the top of a checkout, else "unknown"
# padded with zeros to the same 40 characters (a tarball, a tree without
# git, or a tree that only sits inside some other repository).
#
# Run at every build (cmake -P), so a new commit reaches the next build
# without configuring again; the header is rewritten only when the revision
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

# The build time goes with the revision: taken when a revision is first
# written, so the header (and what includes it) changes only with the
# revision. string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set, for
# reproducible builds; the compiler's __DATE__ and __TIME__ would differ at
# every compile.
set(revisionLine "#define ZQ_SOURCE_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
string(FIND "${old}" "${revisionLine}" revisionAt)
string(FIND "${old}" "#define ZQ_BUILD_TIME " timeAt)
if(revisionAt EQUAL -1 OR timeAt EQUAL -1)
  string(TIMESTAMP built "%b %d %Y %H:%M:%S")
  file(WRITE "${OUTPUT}" "#pragma once\n${revisionLine}#define ZQ_BUILD_TIME \"${built}\"\n")
endif()
