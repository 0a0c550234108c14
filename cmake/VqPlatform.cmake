# Chooses the platform folder and the few build settings that differ per platform.
if(WIN32)
  set(VQ_PLATFORM_DIR windows)
  set(VQ_EXPORT_ATTRIBUTE "__declspec(dllexport)")
  set(VQ_LIBRARY_PREFIX "")
else()
  set(VQ_PLATFORM_DIR posix)
  set(VQ_EXPORT_ATTRIBUTE "__attribute__((visibility(\"default\")))")
  set(VQ_LIBRARY_PREFIX "lib")
endif()

find_package(Threads REQUIRED)

# Unique symbols would pin the library in memory, so that unloading it (and
# loading it fresh) would silently keep the old state.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-gnu-unique)
endif()

function(vq_platform_link target)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(WIN32)
    target_link_libraries(${target} PUBLIC ws2_32 iphlpapi)
  else()
    target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
  endif()
endfunction()

function(vq_library_link_options target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -Wl,--kill-at)
  else()
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
endfunction()
