# What `cmake --install` puts in place, and the Debian package made of it
# (`cpack -G DEB` in the build folder).
install(TARGETS tqdbbackup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The core library and the wizard module are the program's own, not for
# other programs: a folder of their own, found from the program's folder.
install(TARGETS tqcore LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR})
if(TQ_GUI)
  install(TARGETS tqwizard LIBRARY DESTINATION ${TQ_PRIVATE_LIBDIR})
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
install(FILES ${CMAKE_BINARY_DIR}/doc/tqdbbackup.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/desktop/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The desktop entry and the program's icon (hicolor theme): the wizard is
# what a desktop starts.
if(TQ_GUI)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size ${TQ_ICON_SIZES})
    install(FILES ${CMAKE_SOURCE_DIR}/desktop/tqdbbackup-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tqdbbackup.png)
  endforeach()
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS)

set(CPACK_PACKAGE_NAME tqdbbackup)
set(CPACK_PACKAGE_VENDOR "TQ")
set(CPACK_PACKAGE_CONTACT "TQ engineering <tqdbbackup@tq-engineering.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Backup and restore of engineering design workspaces")
set(CPACK_PACKAGE_DESCRIPTION
    "Backs the database of a workspace (SQLite, or a database server through ODBC\nor libpq) up into one UTF-8 text file, plain or compressed, and restores it,\nunattended or through a wizard.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Release binaries go without their symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)
# The libraries the program links (SQLite, the unixODBC driver manager, the C++
# runtime, and Qt for the wizard module) come from dpkg-shlibdeps; the drivers
# of the database servers are the user's choice. The core library is found
# through the program's run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "unixodbc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "odbc-postgresql, tdsodbc, odbc-mdbtools")
include(CPack)
