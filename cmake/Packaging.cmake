# The Debian 12 package of master (CPack): /usr/bin/master, stripped, with the shared
# libraries it links declared as dependencies by dpkg-shlibdeps, its manual page, copyright
# file and changelog. scripts/package-deb runs it; lintian accepts it.
set(MASTER_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the release packages")
set(MASTER_PACKAGE_MAINTAINER "corvane master maintainers <master@corvane.net>" CACHE STRING
    "Maintainer of the Debian package: a name and a mail address on a real domain")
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
# Relocations resolved at start and then made read-only, as Debian builds its programs.
target_link_options(master_package PRIVATE LINKER:-z,relro LINKER:-z,now)
# The compilers' version notes are of no use in the package (strip keeps them).
add_custom_command(TARGET master_package POST_BUILD
                   COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:master_package>)
install(TARGETS master_package RUNTIME DESTINATION bin)

# The files Debian expects beside the program, filled in with the version and the maintainer.
# The dates follow SOURCE_DATE_EPOCH when it is set, so a release build can be repeated.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
string(TIMESTAMP MASTER_PACKAGE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP MASTER_PACKAGE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(package_doc ${CMAKE_BINARY_DIR}/package/doc)
foreach(file copyright changelog.Debian master.1)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${file}.in ${package_doc}/${file} @ONLY)
endforeach()
# gzip -n leaves out the name and time stamp, so equal input gives equal bytes.
add_custom_command(OUTPUT ${package_doc}/changelog.Debian.gz ${package_doc}/master.1.gz
                   COMMAND gzip -9nkf changelog.Debian master.1
                   WORKING_DIRECTORY ${package_doc}
                   DEPENDS ${package_doc}/changelog.Debian ${package_doc}/master.1)
add_custom_target(master_package_docs
                  DEPENDS ${package_doc}/changelog.Debian.gz ${package_doc}/master.1.gz)
add_dependencies(master_package master_package_docs)
install(FILES ${package_doc}/copyright ${package_doc}/changelog.Debian.gz
        DESTINATION share/doc/master)
install(FILES ${package_doc}/master.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME master)
set(CPACK_PACKAGE_VERSION ${MASTER_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's console of the corvane remote-support service")
set(CPACK_PACKAGE_DESCRIPTION
    "Logs in to a relay over SSH, lists the agents waiting there, manages\n\
invitations and reaches one agent at a time through an end-to-end SSH\n\
connection checked against its code.")
set(CPACK_PACKAGE_CONTACT ${MASTER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The remote-desktop client the package starts, and the SSH tools a share is used with.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "freerdp2-x11, openssh-client")
include(CPack)
