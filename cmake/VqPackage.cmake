# `make package`: the Debian packages, split as Debian splits a library, so that a program
# linking the library does not pull in what the tools need (libmosquitto):
#   libvq-library<major>  the shared libraries (VQ_Library_64, vq_stability) and the udev rules
#   libvq-library-dev     headers, link names, pkg-config and CMake files of both libraries
#   vq-tools              vqtool and its man page
#   python3-vq            the vq package for Debian's python3
# Built from the components of VqInstall.cmake's rules, so the packages hold exactly what
# `cmake --install` puts down (plus each package's copyright and changelog).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vq-library")
set(CPACK_PACKAGE_VENDOR "V+Q")
set(VQ_PACKAGE_MAINTAINER "VQ Library maintainers <maintainers@users.noreply.c-seed-e80c5487.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree; the packages carry stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(vq_exact "(= ${PROJECT_VERSION})")
# The one package these replace held the same files.
set(vq_old_package "vq-library")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VQ_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# Declared dependencies come from the binaries themselves (dpkg-shlibdeps), so they
# follow whatever the build links against: no libmosquitto here, libfftw3-double3 for
# vq_stability's spectra.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONFLICTS ${vq_old_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_REPLACES ${vq_old_package})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "control and read V+Q phase and frequency measuring cards (library)\n\
VQ_Library_64 opens V+Q multi-channel phase and frequency measuring cards\n\
(USB, serial, network, CAN, recorded files and a built-in simulator), sends\n\
them commands and delivers their reports as text lines or 512-byte records.\n\
.\n\
This package holds the shared library, the stability analysis library\n\
vq_stability and the udev rules that let users open the cards.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VQ_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VQ_DEB_RUNTIME} ${vq_exact}")
set(CPACK_DEBIAN_DEV_PACKAGE_CONFLICTS ${vq_old_package})
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES ${vq_old_package})
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "control and read V+Q phase and frequency measuring cards (development files)\n\
VQ_Library_64 opens V+Q multi-channel phase and frequency measuring cards,\n\
sends them commands and delivers their reports.\n\
.\n\
This package holds the C headers of the library and of the stability\n\
analysis, their link names, pkg-config files (vq-library, vq-stability)\n\
and the CMake package VQLibrary (targets VQ::Library and VQ::Stability).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VQ_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# vqtool loads the library at run time, so dpkg-shlibdeps cannot see that it needs it;
# it loads the very file of its own build.
# `vqtool monitor` serves the system's dygraphs with its page and refuses to start without it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VQ_DEB_RUNTIME} ${vq_exact}, libjs-dygraphs")
# `vqtool stability --plot` runs the Python package.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "${VQ_DEB_PYTHON}, python3-matplotlib")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONFLICTS ${vq_old_package})
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES ${vq_old_package})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "control and read V+Q phase and frequency measuring cards (vqtool)\n\
vqtool streams the reports of a card, a recording or the built-in simulator,\n\
sends commands, serves a source over TCP, publishes it to an MQTT broker,\n\
computes the frequency stability of a channel and runs emulated cards for\n\
trying the library without hardware.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${VQ_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, ${VQ_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-matplotlib")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/python3-vq/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/python3-vq/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "control and read V+Q phase and frequency measuring cards (Python 3)\n\
The vq package wraps VQ_Library_64 with ctypes: sources as context managers,\n\
reports as iterators, records as numpy arrays, and the stability analysis\n\
(Allan deviation and relatives) with its plots.")

include(CPack)
