# The Debian package: "cmake --build --preset default --target package" writes
# build/default/transport-service_VERSION-1_ARCH.deb. Included from the top
# level, where CPack has to be set up.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME transport-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Transport service maintainers <maintainers@users.noreply.c-seed-e90fa3df.example>"
    CACHE STRING "The package's maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator panel transport service and engineering station tool")
# CPack puts the summary first and indents these lines itself; the empty line
# becomes Debian's paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "transport-service is the resident service of an operator panel: engineering
stations reach it over TCP/IP or a serial line to read system information,
transfer project files, start and stop the panel's runtime and updater, set
its clock and fetch its log. It runs as the systemd unit transport-service
with its device root in /var/lib/transport-service.

station is the engineering station on the command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages, found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded when first needed, so not among the libraries the programs name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfontconfig1, libsystemd0")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the programs and their files: tests and benchmarks install nothing, and
# a library's own install rules (none today) would not land here by accident.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
