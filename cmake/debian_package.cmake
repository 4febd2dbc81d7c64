# The Debian package: the program, its systemd unit, its config.json as a conffile and the
# maintainer scripts that make its user and folders. `cpack -G DEB` in the build folder writes
# mirrovane_<version>_amd64.deb; scripts/package.sh does it all from a clean checkout.

set(deb_files ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)

# Debian takes the package's history from the changelog; a release without its entry there
# would ship an older one as its own.
file(STRINGS ${deb_files}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^mirrovane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with an entry for ${PROJECT_VERSION}")
endif()

# Documents compressed as Debian wants them: gzip -9, without a name or a time, so that two
# builds of one version give the same bytes.
set(deb_doc ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
file(MAKE_DIRECTORY ${deb_doc})
foreach(document ${deb_files}/changelog ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${deb_files}/mirrovane_server.8)
  get_filename_component(name ${document} NAME)
  execute_process(COMMAND gzip -9 -n -c ${document} OUTPUT_FILE ${deb_doc}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${deb_files}/changelog README.md ${deb_files}/mirrovane_server.8)

# The file system's places for each part; the unit tells the program where the rest is.
install(TARGETS mirrovane_server RUNTIME DESTINATION sbin)
install(FILES ${deb_files}/config.json DESTINATION /etc/mirrovane)
install(FILES ${deb_files}/mirrovane.service DESTINATION /lib/systemd/system)
install(FILES ${deb_doc}/mirrovane_server.8.gz DESTINATION share/man/man8)
install(FILES ${deb_doc}/changelog.gz ${deb_doc}/README.md.gz ${deb_files}/copyright
  DESTINATION share/doc/mirrovane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirrovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "Mirrovane maintainers <maintainers@users.noreply.c-seed-18d56d74.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo-collection server for field devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Mirrovane receives photographs from phones, tablets and cameras over HTTP\n"
  "and files them on disk, or in an S3-compatible object store, by project,\n"
  "day and device. It runs as a systemd service under a user of its own.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; postinst needs adduser to make the user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb_files}/conffiles ${deb_files}/postinst ${deb_files}/prerm ${deb_files}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
