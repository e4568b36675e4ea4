# Debian package of the installation: cpack -G DEB in the build tree (or
# cpack --config BUILD/CPackConfig.cmake -B OUTDIR) after the build. Packaging takes the tree as
# built: cpack's install step does not build everything again.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvantis-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvan)
set(CPACK_PACKAGE_CONTACT "Quorvan Updater maintainers <updater@quorvan.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware maintenance tool for Corvantis modules")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 Updater discovers Corvantis modules on USB, on the network and behind router
 modules, downloads firmware builds from an update server, writes them into the
 modules and recovers modules through the chip's boot ROM.
 .
 The package also holds the module, boot-ROM and update-server simulators, the
 device library (static) with its headers, pkg-config file and CMake package,
 its Python module (corvantis), a udev rule that gives the logged-in user access
 to the modules, man pages and bash completion.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Run-time libraries come from dpkg-shlibdeps; building host programs against the library
# needs the development packages its pkg-config file requires; the Python module needs python3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, libusb-1.0-0-dev, libczmq-dev, libzmq3-dev, bash-completion, python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
