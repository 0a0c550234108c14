# `make package`: one Debian package with the library, its header, vqtool, the man
# page, the udev rules and the pkg-config and CMake files. Built with the install rules
# of VqInstall.cmake, so the package holds exactly what `cmake --install` puts down.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vq-library")
set(CPACK_PACKAGE_VENDOR "V+Q")
set(CPACK_PACKAGE_CONTACT "VQ Library developers <vq-library@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control and read V+Q phase and frequency measuring cards")
set(CPACK_PACKAGE_DESCRIPTION
  "VQ_Library_64 opens V+Q multi-channel phase and frequency measuring cards (serial, USB,\n\
recorded files and a built-in simulator), sends them commands and delivers their reports\n\
as text lines or 512-byte records. The package holds the shared library, its C header,\n\
the vqtool command-line program and the files pkg-config and CMake use to find it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree; the package carries stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
# Declared dependencies come from the binaries themselves (dpkg-shlibdeps), so they
# follow whatever the build links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages built against this one. Our own postinst replaces the one
# CPack would write, so it runs ldconfig itself; CPack's postrm runs it on removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
