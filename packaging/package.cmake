# The Debian package: `cmake --build <dir> --target package` leaves
# <dir>/wordtally_<version>_<arch>.deb (CPack's DEB generator).
#
# It holds what `cmake --install` installs, below /usr, and three files of
# its own, installed only into the package (component `deb`, left out of a
# plain install): the systemd unit, whose ExecStart names /usr/bin/wordtally
# (docs/operations.md shows it as it is), the Debian changelog and lintian's
# overrides. tests/package/package_check.sh builds it, runs lintian on it and
# runs what it unpacks.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/wordtally.service
  DESTINATION lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  COMMENT "changelog.gz")
add_custom_target(debian_changelog DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
add_dependencies(wordtally debian_changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  DESTINATION share/lintian/overrides RENAME wordtally COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wordtally)
set(CPACK_PACKAGE_VENDOR "The wordtally developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The wordtally developers <wordtally@example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Everything a plain install has, then the package's own files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed by dpkg-shlibdeps from what the binary loads (the C
# library alone). libpq is loaded at run time, with --sql-dsn only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpq5)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "count words, bytes and code points, or serve them as HTTP tasks")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "wordtally counts the words, bytes and Unicode code points of texts given on
the command line, in a file, on standard input (optionally as a JSON object)
or as a batch, and prints summary lines or JSON.
.
`wordtally serve` runs the same counting as an HTTP task service on
loopback: clients create a task, look it up and may cancel it. Tasks live in
memory or, with --sql-dsn, in a PostgreSQL table that survives restarts. A
second loopback listener answers a health probe and serves a heap profile
and the stacks of all threads. The systemd unit wordtally.service is
installed but not enabled.")

# The binary keeps its symbol table (the override in lintian-overrides says
# why), but not debug information, should the build have any.
set(CPACK_STRIP_FILES OFF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/strip_debug.cmake.in ${CMAKE_BINARY_DIR}/strip_debug.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/strip_debug.cmake)

include(CPack)
