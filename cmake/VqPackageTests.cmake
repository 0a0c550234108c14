# Tests of what users get: the Python package against the built library (label
# "python"), and the installed tree and Debian package built into a consumer project
# (label "package"). Debian's own interpreter runs the Python tests, with Debian's
# numpy and pytest (`make deps`).
find_program(VQ_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VQ_PYTHON)
  find_program(VQ_PYTHON NAMES python3)
endif()

if(VQ_PYTHON)
  add_test(NAME PythonPackage
    COMMAND ${VQ_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(PythonPackage PROPERTIES LABELS "python" TIMEOUT 300
    ENVIRONMENT "VQ_TEST_LIBRARY=$<TARGET_FILE:VQ_Library_64>;VQ_PROJECT_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1")
endif()

add_test(NAME InstalledTreeAndPackage
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/consumer/check-install.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(InstalledTreeAndPackage PROPERTIES LABELS "package" TIMEOUT 300
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND}")
