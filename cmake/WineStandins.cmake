# What the wine tests (tests/windows) need besides master.exe, built in the Windows build by
# the target wine_standins: stand-ins for mstsc.exe and WinSCP.exe, the stand-in WinSCP archive
# with the MinGW-built WinSCP.exe inside, and master_standin.exe, the console built with that
# archive's digests so that it provisions the stand-in through its real download path, and a
# check that runs the resize watcher's cases in the Windows build.
foreach(name mstsc winscp)
  add_executable(${name}_standin EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/windows/standins/${name}.cpp)
  target_link_libraries(${name}_standin PRIVATE ws2_32)
endforeach()
set_target_properties(mstsc_standin PROPERTIES OUTPUT_NAME mstsc RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/standin-bin)
set_target_properties(winscp_standin PROPERTIES OUTPUT_NAME WinSCP RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/standin-program)

set(_wine_archive ${CMAKE_BINARY_DIR}/standin-download/WinSCP-6.5.7-Portable.zip)
set(_wine_header ${CMAKE_BINARY_DIR}/generated/winscp_standin_wine/winscp_release_digests.h)
add_custom_command(
  OUTPUT ${_wine_archive} ${_wine_header}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:winscp_standin>
          -DTEXTS=${CMAKE_SOURCE_DIR}/tests/fixtures/standin-winscp -DARCHIVE=${_wine_archive}
          -DHEADER=${_wine_header} -P ${CMAKE_SOURCE_DIR}/cmake/StandinArchive.cmake
  DEPENDS winscp_standin ${CMAKE_SOURCE_DIR}/cmake/StandinArchive.cmake
  COMMENT "stand-in WinSCP archive for wine")
winscp_release_library(winscp_release_standin_wine ${_wine_header})
set_target_properties(winscp_release_standin_wine PROPERTIES EXCLUDE_FROM_ALL ON)

add_executable(master_standin_wine EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/src/cmd/master/main.cpp)
target_link_libraries(master_standin_wine PRIVATE mastercmd winscp_release_standin_wine)
set_target_properties(master_standin_wine PROPERTIES OUTPUT_NAME master_standin
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin-master)

# The resize watcher's cases run by its Windows build (wine's console never changes size).
add_executable(resize_watch_check EXCLUDE_FROM_ALL
               ${CMAKE_SOURCE_DIR}/tests/windows/standins/resize_watch_check.cpp
               ${CMAKE_SOURCE_DIR}/src/cmd/master/resize_watch.cpp)
target_include_directories(resize_watch_check PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(resize_watch_check PRIVATE base)
set_target_properties(resize_watch_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/checks)

add_custom_target(wine_standins DEPENDS mstsc_standin winscp_standin master_standin_wine
                                        resize_watch_check)
