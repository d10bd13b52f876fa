# The digests of the one WinSCP portable archive the console installs, and the stand-in archive
# that the end-to-end tests serve instead.
#
# builtInWinSCPRelease() lives in a file of its own, compiled once per set of digests:
#   winscp_release          the cache values below; linked into master, testbed and tests
#   winscp_release_standin  the digests of the stand-in archive built here; linked into the
#                           second console, master_standin, that the end-to-end tests run
set(MASTER_WINSCP_ZIP_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of WinSCP-6.5.7-Portable.zip as the download location \
serves it. Empty by default: no archive matches an empty digest, so every download is refused \
by the digest check until a release build sets the real value")
set(MASTER_WINSCP_EXE_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hex digits) of WinSCP.exe inside WinSCP-6.5.7-Portable.zip. Empty by \
default: no program file matches an empty digest")
foreach(var MASTER_WINSCP_ZIP_SHA256 MASTER_WINSCP_EXE_SHA256)
  if(NOT ${var} STREQUAL "" AND NOT ${var} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${var} must be 64 lower-case hex digits")
  endif()
  string(LENGTH "${${var}}" len)
  if(NOT len EQUAL 0 AND NOT len EQUAL 64)
    message(FATAL_ERROR "${var} must be 64 lower-case hex digits")
  endif()
endforeach()

function(winscp_release_library name digests_header)
  get_filename_component(dir ${digests_header} DIRECTORY)
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/src/cmd/master/release/winscp_release.cpp
                             ${digests_header})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${dir})
endfunction()

set(_release_header ${CMAKE_BINARY_DIR}/generated/winscp_release/winscp_release_digests.h)
file(CONFIGURE OUTPUT ${_release_header} CONTENT
"#pragma once\n#define WINSCP_ZIP_SHA256 \"${MASTER_WINSCP_ZIP_SHA256}\"
#define WINSCP_EXE_SHA256 \"${MASTER_WINSCP_EXE_SHA256}\"\n")
winscp_release_library(winscp_release ${_release_header})

# The stand-in archive: the files of tests/fixtures/standin-winscp packed with fixed timestamps,
# so the same files always give the same archive and digests.
set(_standin_src ${CMAKE_SOURCE_DIR}/tests/fixtures/standin-winscp)
set(WINSCP_STANDIN_ARCHIVE ${CMAKE_BINARY_DIR}/standin/WinSCP-6.5.7-Portable.zip)
set(_standin_header ${CMAKE_BINARY_DIR}/generated/winscp_standin/winscp_release_digests.h)
add_executable(make_standin_archive ${_standin_src}/make_archive.cpp)
target_include_directories(make_standin_archive PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(make_standin_archive PRIVATE PkgConfig::LIBZIP OpenSSL::Crypto)
add_custom_command(
  OUTPUT ${WINSCP_STANDIN_ARCHIVE} ${_standin_header}
  # Make (unlike Ninja) does not create the directories of a custom command's outputs.
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/standin
          ${CMAKE_BINARY_DIR}/generated/winscp_standin
  COMMAND make_standin_archive ${_standin_src} ${WINSCP_STANDIN_ARCHIVE} ${_standin_header}
  DEPENDS make_standin_archive ${_standin_src}/WinSCP.exe ${_standin_src}/readme.txt
          ${_standin_src}/license.txt
  COMMENT "stand-in WinSCP archive")
winscp_release_library(winscp_release_standin ${_standin_header})

add_executable(master_standin ${CMAKE_SOURCE_DIR}/src/cmd/master/main.cpp)
target_link_libraries(master_standin PRIVATE mastercmd winscp_release_standin)
