# Optional dependencies: a build without one is smaller (no MQTT bridge, no monitor, no
# benchmarks) and says so. CI and `make test` pass VQ_REQUIRE_ALL_DEPS=ON, so that a missing
# package fails the configuration there instead of quietly dropping the tests of what it brings.
include_guard(GLOBAL)
option(VQ_REQUIRE_ALL_DEPS "Fail the configuration when an optional dependency is missing" OFF)

# Says that WHAT is missing and what the build goes without; an error under VQ_REQUIRE_ALL_DEPS.
function(vq_optional_dependency_missing what consequence)
  if(VQ_REQUIRE_ALL_DEPS)
    message(FATAL_ERROR "${what} not found (VQ_REQUIRE_ALL_DEPS is on): ${consequence}")
  else()
    message(STATUS "${what} not found: ${consequence}")
  endif()
endfunction()
