# The Debian package, built by `make deb` (cpack -G DEB in a build folder of its own,
# configured with prefix /usr and Debian's build flags).
#
# CPack rather than debhelper: the install rules of the top CMakeLists.txt already say
# where every file goes, and CPack packs exactly those, so the package and
# `cmake --install` cannot drift apart. debhelper would want a debian/ folder (rules,
# control, changelog, compat) restating the same things, and builds from the source
# tree with dpkg-buildpackage.
#
# The version is the project's own (project() in the top CMakeLists.txt); Depends is
# computed from the binary's shared libraries by dpkg-shlibdeps. MPD is only
# recommended: it may run on another machine that shares the music folder.
#
# lintian (scripts/check-deb.sh runs it, failing on any error) reports no error and no
# warning, even with --pedantic. One note at the information level remains:
#   binary-has-unneeded-section .comment: CPack strips with plain `strip`, which keeps
#     the compiler's version note; it costs a few hundred bytes.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmix maintainers <maintainers@users.noreply.c-seed-36af5426.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "playlists of similar-sounding songs for MPD")
set(CPACK_PACKAGE_DESCRIPTION
  "velmix decodes every song of an MPD server's library, reduces each one to
20 audio features (tempo, zero-crossing rate, spectral centroid, roll-off and
flatness, loudness and chroma) kept in an SQLite database, and fills MPD's
queue with the songs or albums that sound closest to the one playing: at
once, one song at a time chosen in the terminal, or as a service that keeps
the queue going.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories as Debian wants them whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS mpd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# A native package's changelog.gz, one entry for this version. Its date is the time of
# configuring, or SOURCE_DATE_EPOCH where a reproducible build sets it.
string(TIMESTAMP VELMIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nkf changelog
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_custom_target(velmix_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION share/doc/velmix)

include(CPack)
