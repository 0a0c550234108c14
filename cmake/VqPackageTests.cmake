# Tests of what users get: the Python package against the built library (label
# "python"), and the installed tree and Debian package built into a consumer project
# (label "package"). Debian's own interpreter runs the Python tests, with Debian's
# numpy and pytest (`make deps`).
find_program(VQ_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VQ_PYTHON)
  find_program(VQ_PYTHON NAMES python3)
endif()

if(NOT VQ_PYTHON)
  vq_optional_dependency_missing("python3" "no tests of the Python package")
else()
  set(VQ_PYTHON_TEST_ENV
    "VQ_TEST_LIBRARY=$<TARGET_FILE:VQ_Library_64>;VQ_PROJECT_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1")
  # Each pytest run writes its results where scripts/check-skips.py finds its skips, and -rs
  # prints every skip's reason in the test's output.
  add_test(NAME PythonPackage
    COMMAND ${VQ_PYTHON} -m pytest -q -rs -p no:cacheprovider --junitxml=${CMAKE_BINARY_DIR}/pytest/PythonPackage.xml
            ${PROJECT_SOURCE_DIR}/python/tests
            --ignore=${PROJECT_SOURCE_DIR}/python/tests/test_readme_examples.py)
  set_tests_properties(PythonPackage PROPERTIES LABELS "python" TIMEOUT 300 ENVIRONMENT "${VQ_PYTHON_TEST_ENV}")
  # The READMEs' examples as a reader runs them (a venv install among them: about a
  # minute), apart so that the package's own tests keep their time limit to themselves.
  add_test(NAME ReadmeExamples
    COMMAND ${VQ_PYTHON} -m pytest -q -rs -p no:cacheprovider --junitxml=${CMAKE_BINARY_DIR}/pytest/ReadmeExamples.xml
            ${PROJECT_SOURCE_DIR}/python/tests/test_readme_examples.py)
  set_tests_properties(ReadmeExamples PROPERTIES LABELS "python;readme" TIMEOUT 300 ENVIRONMENT "${VQ_PYTHON_TEST_ENV}")
endif()

add_test(NAME InstalledTreeAndPackage
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/consumer/check-install.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
# About 13 s of processor time, most of it cpack, lintian and the consumer builds; on a shared machine under load
# it has taken two minutes, hence the longer limit.
set_tests_properties(InstalledTreeAndPackage PROPERTIES LABELS "package" TIMEOUT 600
  ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND}")
