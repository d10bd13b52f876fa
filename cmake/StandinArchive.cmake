# cmake -P script: packs the stand-in WinSCP.exe (PROGRAM) with readme.txt and license.txt from
# TEXTS into the portable archive ARCHIVE (fixed timestamps) and writes the two digests as the
# release header HEADER.
set(stage ${ARCHIVE}.files)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY_FILE ${PROGRAM} ${stage}/WinSCP.exe)
file(COPY_FILE ${TEXTS}/readme.txt ${stage}/readme.txt)
file(COPY_FILE ${TEXTS}/license.txt ${stage}/license.txt)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE} --format=zip "--mtime=2024-01-01 00:00:00 UTC"
          WinSCP.exe readme.txt license.txt
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing ${ARCHIVE} failed")
endif()
file(SHA256 ${ARCHIVE} zip_sha256)
file(SHA256 ${stage}/WinSCP.exe exe_sha256)
file(WRITE ${HEADER} "#pragma once\n#define WINSCP_ZIP_SHA256 \"${zip_sha256}\"\n"
     "#define WINSCP_EXE_SHA256 \"${exe_sha256}\"\n")
