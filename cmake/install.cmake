# What `cmake --install` puts in place, and the Debian packages made of it
# (`cpack -G DEB` in the build folder, configured with
# -DCMAKE_INSTALL_PREFIX=/usr): two packages from one build, as components:
# - program (package tqdbbackup): the program, its core library, the manual
#   page, the examples, the catalogue in /etc/tq and the nightly job's
#   systemd units; no Qt;
# - gui (package tqdbbackup-gui): the wizard module, the desktop entry and
#   the icons.
install(TARGETS tqdbbackup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The core library and the wizard module are the program's own, not for
# other programs: a folder of their own, found from the program's folder.
install(TARGETS tqcore LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR} COMPONENT program)
if(TQ_GUI)
  install(TARGETS tqwizard LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR} COMPONENT gui)
endif()

# Manual pages are installed compressed; gzip -n keeps the bytes the same
# from one build to the next.
configure_file(${CMAKE_SOURCE_DIR}/doc/tqdbbackup.1 ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1 @ONLY)
find_program(TQ_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1.gz
                   COMMAND ${TQ_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1 > ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1 VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
                   COMMAND ${TQ_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/desktop/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
                   DEPENDS ${CMAKE_SOURCE_DIR}/desktop/changelog VERBATIM)
add_custom_target(tq_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1.gz ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/desktop/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS COMPONENT program)

# The catalogue an installed program reads (a commented file naming no
# workspace). Below /usr it goes to /etc, as GNUInstallDirs has it; any other
# prefix keeps it below the prefix, so that an install into a folder stays
# in that folder.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tq_catalogue_destination ${TQ_SYSTEM_CATALOGUE_DIR})
else()
  set(tq_catalogue_destination ${CMAKE_INSTALL_SYSCONFDIR}/tq)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/Broker.ini DESTINATION ${tq_catalogue_destination} COMPONENT program)

# The nightly job: its units (installed disabled), its account (sysusers.d)
# and its backup folder (tmpfiles.d), under the prefix's lib folder as
# systemd looks there (/usr/lib/systemd/system, /usr/local/lib/...).
configure_file(${CMAKE_SOURCE_DIR}/packaging/tqdbbackup-all.service.in
               ${CMAKE_BINARY_DIR}/packaging/tqdbbackup-all.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tqdbbackup-all.service ${CMAKE_SOURCE_DIR}/packaging/tqdbbackup-all.timer
        DESTINATION lib/systemd/system COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tqdbbackup.sysusers DESTINATION lib/sysusers.d
        RENAME tqdbbackup.conf COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tqdbbackup.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME tqdbbackup.conf COMPONENT program)

# The desktop entry and the program's icon (hicolor theme): the wizard is
# what a desktop starts.
if(TQ_GUI)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  foreach(size ${TQ_ICON_SIZES})
    install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tqdbbackup.png
            COMPONENT gui)
  endforeach()
  # The desktop entry's command is in the program's package, which lintian
  # does not look into.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/tqdbbackup-gui.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${TQ_GUI_PACKAGE} COMPONENT gui)
  # Every package carries its copyright and changelog.
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TQ_GUI_PACKAGE} COMPONENT gui)
endif()

# The maintainer, a role address of the project; a site that builds its own
# packages names its own (-DTQ_PACKAGE_MAINTAINER=...).
set(TQ_PACKAGE_MAINTAINER "tqdbbackup maintainers <tqdbbackup@tq-engineering.com>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME tqdbbackup)
set(CPACK_PACKAGE_VENDOR "TQ")
set(CPACK_PACKAGE_CONTACT "${TQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages hold what this build was configured for: the program's
# compiled-in paths (the catalogue in /etc/tq) and the units' ExecStart agree
# with where the files are.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Release binaries go without their symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tqdbbackup)
# Each description starts with its synopsis (no package-wide summary: cpack
# would put it before both).
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "Backup and restore of engineering design workspaces\nBacks the database of a workspace (SQLite, or a database server through ODBC\nor libpq) up into one UTF-8 text file, plain or compressed, and restores it,\nunattended. Brings a nightly systemd timer (installed disabled) that backs up\nevery workspace of the catalogue in /etc/tq. The wizard is in tqdbbackup-gui.")
# The libraries the program links (SQLite, the unixODBC driver manager,
# libpq, the C++ runtime) come from dpkg-shlibdeps; the drivers of the
# database servers are the user's choice. The core library is found through
# the program's run path.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "unixodbc")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "${TQ_GUI_PACKAGE}, odbc-postgresql, tdsodbc, odbc-mdbtools")
# The maintainer scripts (account, backup folder, units' state) replace
# cpack's own, which would call ldconfig for the private library folder.
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/conffiles.in ${CMAKE_BINARY_DIR}/packaging/deb/conffiles @ONLY)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/deb/conffiles ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
    ${CMAKE_SOURCE_DIR}/packaging/deb/prerm ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(TQ_GUI)
  list(APPEND CPACK_COMPONENTS_ALL gui)
  set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${TQ_GUI_PACKAGE})
  set(CPACK_DEBIAN_GUI_PACKAGE_SECTION x11)
  set(CPACK_COMPONENT_GUI_DESCRIPTION
      "Backup and restore of engineering design workspaces (wizard)\nThe wizard of tqdbbackup (Qt 6): backs up a workspace of the catalogue or\nrestores a backup file, step by step, with a desktop entry and an icon.")
  # The wizard module has no maintainer scripts: its Depends are worked out
  # at packaging time (packaging/deb/guidepends.cmake.in), since cpack's own
  # dpkg-shlibdeps run would add ldconfig calls for the private folder.
  set(CPACK_DEBIAN_GUI_PACKAGE_SHLIBDEPS OFF)
  # Until now one package held both: the module's files move from it.
  set(CPACK_DEBIAN_GUI_PACKAGE_REPLACES "tqdbbackup (<< ${PROJECT_VERSION}~)")
  set(CPACK_DEBIAN_GUI_PACKAGE_BREAKS "tqdbbackup (<< ${PROJECT_VERSION}~)")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/guidepends.cmake.in
                 ${CMAKE_BINARY_DIR}/packaging/deb/guidepends.cmake.configured @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/deb/guidepends.cmake
       INPUT ${CMAKE_BINARY_DIR}/packaging/deb/guidepends.cmake.configured)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/deb/guidepends.cmake)
endif()
include(CPack)
