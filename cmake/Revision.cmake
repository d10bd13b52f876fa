# Writes generated/revision.h with the first seven hex digits of the source revision.
# The header is regenerated on every build so a new commit is never shown under an old id.
set(_revision_script ${CMAKE_BINARY_DIR}/write_revision.cmake)
file(WRITE ${_revision_script} [=[
set(rev "${FIXED}")
if(rev STREQUAL "")
  execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR rev STREQUAL "")
    set(rev "unknown")
  endif()
endif()
string(TOLOWER "${rev}" rev)
set(content "#pragma once\n#define MASTER_REVISION \"${rev}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
]=])
add_custom_target(revision_header
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DFIXED=${MASTER_REVISION}
          -DOUT=${CMAKE_BINARY_DIR}/generated/revision.h -P ${_revision_script}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/revision.h
  COMMENT "revision header")

# Settings fixed at configure time.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/build_settings.h CONTENT
"#pragma once\n#define MASTER_DOWNLOAD_BASE \"${MASTER_DOWNLOAD_BASE}\"\n")
