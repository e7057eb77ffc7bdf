# What `cmake --install` puts in place, and the Debian package made of it
# (`cpack -G DEB` in the build folder).
install(TARGETS tqdbbackup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The core library and the wizard module are the program's own, not for
# other programs: a folder of their own, found from the program's folder.
install(TARGETS tqcore LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR})
if(TQ_GUI)
  install(TARGETS tqwizard LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR})
endif()

configure_file(${CMAKE_SOURCE_DIR}/doc/tqdbbackup.1 ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS)

set(CPACK_PACKAGE_NAME tqdbbackup)
set(CPACK_PACKAGE_VENDOR "TQ")
set(CPACK_PACKAGE_CONTACT "TQ engineering <tqdbbackup@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Backup and restore of engineering design workspaces")
set(CPACK_PACKAGE_DESCRIPTION
    "Backs the database of a workspace (SQLite, or a database server through ODBC) up into one UTF-8 text file and restores it, unattended or through a wizard.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the program links (SQLite, the unixODBC driver manager, the C++
# runtime, and Qt for the wizard module) come from dpkg-shlibdeps; the drivers
# of the database servers are the user's choice. The core library is found
# through the program's run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "unixodbc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "odbc-postgresql, tdsodbc, odbc-mdbtools")
include(CPack)
