# cmake -DPROGRAM=vq_reference -DFILE=docs/reference.md -DMODE=write|check -P VqReferenceFile.cmake
# write: the program's output becomes the file. check: fails, showing the difference, when
# the file is not what the program prints.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE printed RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} failed (${failed})")
endif()
if(MODE STREQUAL "write")
  file(WRITE ${FILE} "${printed}")
  return()
endif()
file(READ ${FILE} kept)
if(NOT printed STREQUAL kept)
  get_filename_component(name ${FILE} NAME)
  set(fresh ${CMAKE_CURRENT_BINARY_DIR}/${name}.printed)
  file(WRITE ${fresh} "${printed}")
  execute_process(COMMAND diff -u ${FILE} ${fresh})
  message(FATAL_ERROR "${FILE} differs from what ${PROGRAM} prints from the library's tables; "
    "rewrite it with `cmake --build <build folder> --target docs-reference`")
endif()
