# `cmake --install build --prefix P` and the Debian package (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

install(TARGETS PelkoPatchingTool pelko-verify-package RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages compressed; -n leaves the time stamp out, so the bytes are reproducible.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(PELKO_MAN_PAGES PelkoPatchingTool.1 pelko-verify-package.1)
set(PELKO_MAN_OUTPUTS "")
foreach(page ${PELKO_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  list(APPEND PELKO_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${PELKO_MAN_OUTPUTS})
install(FILES ${PELKO_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelko-patching-tool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "PelkoPatchingTool maintainers <pelko-patching-tool@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Downloads, packages and verifies patch installers for an on-premise patch server")
set(CPACK_PACKAGE_DESCRIPTION
  "PelkoPatchingTool keeps the vendor's patch catalogue current, downloads the patches a CSV of filters names, and packs them into signed packages. pelko-verify-package checks such packages on the receiving side before upload.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The runtime libraries come from what the binaries link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
