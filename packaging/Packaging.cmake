# Installing (cmake --install) and the Debian package (cpack -G DEB). The desktop program,
# its desktop entry and icons are installed by app/; this adds kestrup-cli, its manual page
# and the package's documents.
include(GNUInstallDirs)

set(KESTRUP_PACKAGE_MAINTAINER "Kestrup developers <kestrup@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(KESTRUP_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRUP_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(KESTRUP_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrup)

if(TARGET kestrup-cli)
  install(TARGETS kestrup-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Manual page and changelog compressed the way Debian wants them (gzip -9n: no name, no
# time stamp, so the package is reproducible).
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${KESTRUP_PACKAGING_DIR}/changelog.in ${KESTRUP_PACKAGING_OUT}/changelog @ONLY)
set(KESTRUP_MANUAL_GZ ${KESTRUP_PACKAGING_OUT}/kestrup-cli.1.gz)
set(KESTRUP_CHANGELOG_GZ ${KESTRUP_PACKAGING_OUT}/changelog.gz)
set(KESTRUP_GZIP_TO sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP_PROGRAM})
add_custom_command(OUTPUT ${KESTRUP_MANUAL_GZ}
  COMMAND ${KESTRUP_GZIP_TO} ${KESTRUP_PACKAGING_DIR}/kestrup-cli.1 ${KESTRUP_MANUAL_GZ}
  DEPENDS ${KESTRUP_PACKAGING_DIR}/kestrup-cli.1 VERBATIM)
add_custom_command(OUTPUT ${KESTRUP_CHANGELOG_GZ}
  COMMAND ${KESTRUP_GZIP_TO} ${KESTRUP_PACKAGING_OUT}/changelog ${KESTRUP_CHANGELOG_GZ}
  DEPENDS ${KESTRUP_PACKAGING_OUT}/changelog VERBATIM)
add_custom_target(kestrup_package_documents ALL DEPENDS ${KESTRUP_MANUAL_GZ} ${KESTRUP_CHANGELOG_GZ})
if(TARGET kestrup-cli)
  install(FILES ${KESTRUP_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${KESTRUP_PACKAGING_DIR}/copyright ${KESTRUP_CHANGELOG_GZ} DESTINATION ${KESTRUP_DOC_DIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTRUP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "saves every file downloaded over plain HTTP
Kestrup watches the plain-HTTP traffic on one network interface and saves
every downloaded file into a folder, byte for byte, named from the host and
the URL path. The desktop program lives in the tray; kestrup-cli does the same
from a shell, live or from a capture file (pcap, pcapng).")
# The Qt and C++ libraries are found by dpkg-shlibdeps; libpcap is loaded at run time, so
# it is named here.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcap0.8")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin")
# Grants the capture capabilities on installation. No removal scripts: purging leaves the
# user's settings and saved files alone.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTRUP_PACKAGING_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
