# docs/reference.md, the reference of report codes and card commands, is printed by
# vq_reference from the library's own tables. The test fails when the file in the tree
# differs from what the program prints; `cmake --build build --target docs-reference`
# writes it anew.
add_executable(vq_reference tools/vq_reference.cpp)
target_link_libraries(vq_reference PRIVATE vq_core)
vq_warnings(vq_reference)
set(vq_reference_call ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vq_reference>
    -DFILE=${PROJECT_SOURCE_DIR}/docs/reference.md -P ${PROJECT_SOURCE_DIR}/cmake/VqReferenceFile.cmake)
add_custom_target(docs-reference COMMAND ${CMAKE_COMMAND} -DMODE=write ${vq_reference_call}
  COMMENT "Writing docs/reference.md" VERBATIM)
# A cross-built program runs only under its emulator, which this check does without.
if(VQ_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME DocsReferenceCurrent COMMAND ${CMAKE_COMMAND} -DMODE=check ${vq_reference_call})
  set_tests_properties(DocsReferenceCurrent PROPERTIES LABELS "unit;docs" TIMEOUT 60)
endif()
