function(vq_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(compiler_specific -Wshadow=local)
  else()
    # clang (the fuzz builds) knows no -Wshadow=local, and flags fields that only some
    # platforms use (the pointer handle of platform::File).
    set(compiler_specific -Wshadow-uncaptured-local -Wno-unused-private-field)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror ${compiler_specific} -Wnon-virtual-dtor)
endfunction()
