# The Debian 12 package of master (CPack): /usr/bin/master, stripped, with the shared
# libraries it links declared as dependencies by dpkg-shlibdeps. scripts/package-deb runs it.
set(MASTER_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the release packages")

install(TARGETS master RUNTIME DESTINATION bin)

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
include(CPack)
