# Install folders. On Debian and its derivatives the libraries go to the multiarch folder
# (lib/x86_64-linux-gnu), whatever the prefix: the loader and pkg-config search it below
# /usr and /usr/local alike, and it is where the packages must put them. GNUInstallDirs
# would choose it for the prefix /usr only.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  # A build folder configured before this rule holds GNUInstallDirs' plain "lib" in its
  # cache; that was never the user's choice, so it gives way.
  if(NOT DEFINED VQ_MULTIARCH_LIBDIR AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    unset(CMAKE_INSTALL_LIBDIR CACHE)
  endif()
  set(VQ_MULTIARCH_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE INTERNAL "")
  set(CMAKE_INSTALL_LIBDIR "${VQ_MULTIARCH_LIBDIR}" CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
