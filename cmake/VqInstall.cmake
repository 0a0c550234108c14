# What `cmake --install` puts where, and the two ways other projects find the installed
# libraries: pkg-config files and a CMake package (VQ::Library, VQ::Stability).
#
# Every rule names the component, and so the Debian package, it belongs to (see
# VqPackage.cmake): runtime (the shared libraries and the udev rules), dev (headers,
# link names, pkg-config and CMake files), tools (vqtool and its man page) and python
# (the vq package for Debian's python3).
include(CMakePackageConfigHelpers)

set(VQ_DEB_RUNTIME "libvq-library${PROJECT_VERSION_MAJOR}")
set(VQ_DEB_DEV "libvq-library-dev")
set(VQ_DEB_TOOLS "vq-tools")
set(VQ_DEB_PYTHON "python3-vq")

# The soname carries the major version: programs built against 21.x keep loading any
# later 21.x, and a 22 can be installed beside it. A DLL has no soname.
if(NOT WIN32)
  set_target_properties(VQ_Library_64 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(VQ_Library_64 PROPERTIES EXPORT_NAME Library)

install(TARGETS VQ_Library_64 EXPORT VQLibraryTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/VQ_Library_64.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The stability analysis's C interface beside the library: Python's vq.stability loads
# it, and C programs link it as VQ::Stability or `pkg-config vq-stability`.
if(TARGET vq_stability)
  set_target_properties(vq_stability PROPERTIES EXPORT_NAME Stability)
  install(TARGETS vq_stability EXPORT VQLibraryTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES analysis/include/vq_stability.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endif()

# Files compressed as Debian wants them (no time stamp in the gzip header, so that two
# builds give the same package). Done at configure time; an edit re-runs it.
function(vq_gzip source output)
  find_program(VQ_GZIP gzip)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  get_filename_component(dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${VQ_GZIP} -9 -n -c ${source} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed OR NOT VQ_GZIP)
    message(FATAL_ERROR "cannot compress ${source} with gzip")
  endif()
endfunction()

if(TARGET vqtool)
  # vqtool loads the library by name at run time; from an installed tree, an unpacked
  # package or a prefix outside the loader's path it finds it beside itself.
  set_target_properties(vqtool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  if(WIN32)
    install(FILES packaging/man/vqtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  else()
    # The man page points to the reference of codes and commands there.
    install(FILES docs/reference.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VQ_DEB_TOOLS}
            COMPONENT tools EXCLUDE_FROM_ALL)
    vq_gzip(${PROJECT_SOURCE_DIR}/packaging/man/vqtool.1 ${PROJECT_BINARY_DIR}/packaging/vqtool.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/vqtool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

# Lets a user's account open the cards' device nodes. The rules file comes with the USB
# transport; OPTIONAL keeps trees without it installable.
set(VQ_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rules go, relative to the prefix")
if(NOT WIN32)
  install(FILES packaging/linux/70-vq-cards.rules DESTINATION ${VQ_UDEV_RULES_DIR} COMPONENT runtime OPTIONAL)
endif()

# The vq package for Debian's python3, which reads /usr/lib/python3/dist-packages. It
# finds the libraries through the system's loader, so it carries no path of this build.
set(VQ_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package vq goes, relative to the prefix")
if(NOT WIN32)
  install(DIRECTORY python/vq DESTINATION ${VQ_PYTHON_INSTALL_DIR} COMPONENT python
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()

# pkg-config files are written at install time, when the prefix is known (`cmake
# --install --prefix` may differ from the configured one): their paths are then the
# plain ones pkg-config prints and filters (-I/usr/include), not folders climbed up
# from the file's own.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(vq_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(vq_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(vq_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(vq_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
function(vq_install_pkgconfig name)
  set(template "${PROJECT_SOURCE_DIR}/packaging/pkgconfig/${name}.pc.in")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
  install(CODE "
    set(vq_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(vq_pc_libdir [[${vq_pc_libdir}]])
    set(vq_pc_includedir [[${vq_pc_includedir}]])
    set(PROJECT_VERSION ${PROJECT_VERSION})
    set(vq_pc_folder \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    if(NOT IS_ABSOLUTE \"\${vq_pc_folder}\")
      set(vq_pc_folder \"\${CMAKE_INSTALL_PREFIX}/\${vq_pc_folder}\")
    endif()
    set(vq_pc_file \"\$ENV{DESTDIR}\${vq_pc_folder}/${name}.pc\")
    message(STATUS \"Installing: \${vq_pc_file}\")
    configure_file([[${template}]] \"\${vq_pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${vq_pc_file}\")
  " COMPONENT dev)
endfunction()
vq_install_pkgconfig(vq-library)
if(TARGET vq_stability)
  vq_install_pkgconfig(vq-stability)
endif()

# CMake: find_package(VQLibrary) gives the imported targets VQ::Library and VQ::Stability.
set(vq_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/VQLibrary")
install(EXPORT VQLibraryTargets NAMESPACE VQ:: DESTINATION ${vq_cmake_dir} COMPONENT dev)
configure_package_config_file(packaging/cmake/VQLibraryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VQLibraryConfig.cmake INSTALL_DESTINATION ${vq_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VQLibraryConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VQLibraryConfig.cmake ${PROJECT_BINARY_DIR}/VQLibraryConfigVersion.cmake
        DESTINATION ${vq_cmake_dir} COMPONENT dev)

# Every Debian package carries the copyright and the changelog in its own documentation
# folder. Only the packages want them: a plain `cmake --install` leaves them out.
if(NOT WIN32)
  vq_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  configure_file(packaging/debian/runtime.lintian-overrides.in ${PROJECT_BINARY_DIR}/packaging/${VQ_DEB_RUNTIME} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${VQ_DEB_RUNTIME} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT runtime EXCLUDE_FROM_ALL)
  foreach(component IN ITEMS runtime dev tools python)
    string(TOUPPER ${component} upper)
    install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VQ_DEB_${upper}} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
