# Warnings are errors for the developers' and CI's builds, so that none slips in. A
# user's optimised build must not fail on one: a newer or older compiler finds new
# false positives at -O3 (GCC 12's -Wrestrict inside std::string is one).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(vq_werror_default OFF)
else()
  set(vq_werror_default ON)
endif()
option(VQ_WERROR "Treat compiler warnings as errors" ${vq_werror_default})
if(VQ_WERROR)
  set(VQ_WERROR_FLAG -Werror)
else()
  set(VQ_WERROR_FLAG "")
endif()

function(vq_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(compiler_specific -Wshadow=local)
  else()
    # clang (the fuzz builds) knows no -Wshadow=local, and flags fields that only some
    # platforms use (the pointer handle of platform::File).
    set(compiler_specific -Wshadow-uncaptured-local -Wno-unused-private-field)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra ${VQ_WERROR_FLAG} ${compiler_specific} -Wnon-virtual-dtor)
endfunction()
