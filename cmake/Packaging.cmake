# The Debian 12 package of master (CPack): /usr/bin/master, stripped, with the shared
# libraries it links declared as dependencies by dpkg-shlibdeps. scripts/package-deb runs it.
set(MASTER_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the release packages")
set(MASTER_PACKAGE_RDP_CLIENT "xfreerdp" CACHE STRING
    "Remote-desktop client of the Linux package (Debian's freerdp2-x11 takes /v:HOST:PORT)")

# The packaged program is the console with the Linux remote-desktop client; the build's own
# `master` keeps MASTER_RDP_CLIENT, which the tests replace with a stand-in. Its own copy of
# rdp_client.cpp defines the name, so the library's copy is not linked. Built on demand
# (scripts/package-deb), not by every build.
add_executable(master_package EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/src/cmd/master/main.cpp
                                               ${CMAKE_SOURCE_DIR}/src/cmd/master/rdp_client.cpp)
target_compile_definitions(master_package PRIVATE
                           MASTER_RDP_CLIENT="${MASTER_PACKAGE_RDP_CLIENT}")
target_link_libraries(master_package PRIVATE mastercmd winscp_release)
set_target_properties(master_package PROPERTIES OUTPUT_NAME master
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package)
install(TARGETS master_package RUNTIME DESTINATION bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME master)
set(CPACK_PACKAGE_VERSION ${MASTER_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's console of the corvane remote-support service")
set(CPACK_PACKAGE_DESCRIPTION
    "Logs in to a relay over SSH, lists the agents waiting there, manages invitations and\n\
reaches one agent at a time through an end-to-end SSH connection checked against its code.")
set(CPACK_PACKAGE_CONTACT "master maintainers <master@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The remote-desktop client the package starts, and the SSH tools a share is used with.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "freerdp2-x11, openssh-client")
include(CPack)
