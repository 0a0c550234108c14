# What `cmake --install` puts where, and the two ways other projects find the
# installed library: a pkg-config file and a CMake package (VQ::Library).
include(CMakePackageConfigHelpers)

# The soname carries the major version: programs built against 21.x keep loading any
# later 21.x, and a 22 can be installed beside it. A DLL has no soname.
if(NOT WIN32)
  set_target_properties(VQ_Library_64 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(VQ_Library_64 PROPERTIES EXPORT_NAME Library)

install(TARGETS VQ_Library_64 EXPORT VQLibraryTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/VQ_Library_64.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The stability analysis's C interface (Python's vq.stability loads it) beside the library.
if(TARGET vq_stability)
  install(TARGETS vq_stability LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES analysis/include/vq_stability.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

if(TARGET vqtool)
  # vqtool loads the library by name at run time; from an installed tree, an unpacked
  # package or a prefix outside the loader's path it finds it beside itself.
  set_target_properties(vqtool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(FILES packaging/man/vqtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Lets a user's account open the cards' device nodes. The rules file comes with the USB
# transport; OPTIONAL keeps trees without it installable.
set(VQ_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rules go, relative to the prefix")
if(NOT WIN32)
  install(FILES packaging/linux/70-vq-cards.rules DESTINATION ${VQ_UDEV_RULES_DIR} OPTIONAL)
endif()

# pkg-config: the prefix is found from the .pc file's own folder, so a tree installed
# with `cmake --install --prefix` or unpacked anywhere describes itself correctly.
set(vq_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH vq_pc_to_prefix "/root/${vq_pc_dir}" "/root")
string(REGEX REPLACE "/$" "" vq_pc_to_prefix "${vq_pc_to_prefix}")
configure_file(packaging/pkgconfig/vq-library.pc.in ${PROJECT_BINARY_DIR}/vq-library.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vq-library.pc DESTINATION ${vq_pc_dir})

# CMake: find_package(VQLibrary) gives the imported target VQ::Library.
set(vq_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/VQLibrary")
install(EXPORT VQLibraryTargets NAMESPACE VQ:: DESTINATION ${vq_cmake_dir})
configure_package_config_file(packaging/cmake/VQLibraryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VQLibraryConfig.cmake INSTALL_DESTINATION ${vq_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VQLibraryConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VQLibraryConfig.cmake ${PROJECT_BINARY_DIR}/VQLibraryConfigVersion.cmake
        DESTINATION ${vq_cmake_dir})
