# libmosquitto for vqtool's MQTT bridge, its tests and its benchmark. The library itself never
# links it. Cross builds (the Windows DLL) go without: the host's pkg-config would only find
# the build machine's Linux library.
include_guard(GLOBAL)
# Cached, so that every directory that includes this sees the answer of the first.
set(VQ_HAVE_MOSQUITTO OFF CACHE INTERNAL "")
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(VQ_MOSQUITTO QUIET IMPORTED_TARGET GLOBAL libmosquitto)
    if(VQ_MOSQUITTO_FOUND)
      set(VQ_HAVE_MOSQUITTO ON CACHE INTERNAL "")
    endif()
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/VqOptionalDeps.cmake)
if(NOT VQ_HAVE_MOSQUITTO AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  vq_optional_dependency_missing("libmosquitto (libmosquitto-dev)" "vqtool builds without its MQTT bridge and its tests")
endif()
# The broker the bridge's tests and benchmark start for themselves.
find_program(VQ_MOSQUITTO_BROKER mosquitto PATHS /usr/sbin /usr/local/sbin)
if(VQ_HAVE_MOSQUITTO AND NOT VQ_MOSQUITTO_BROKER)
  vq_optional_dependency_missing("the mosquitto broker (mosquitto)" "the MQTT bridge's tests have no broker")
endif()
