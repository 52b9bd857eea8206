# Strict warnings for the project's own code. Third-party headers come from
# system include directories and are not affected. Warnings are errors in the
# test trees; optimised trees keep the warnings but not as errors, since GCC's
# optimiser reports false positives (-Wrestrict, -Wstringop-overflow) that
# depend on inlining decisions rather than on the code.
add_library(daved_warnings INTERFACE)
target_compile_options(daved_warnings INTERFACE -Wall -Wextra
  $<$<NOT:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

# daved_gcc_library_false_positive(<case> <files...>)
# GCC 12's optimiser (-O2 and -O3) reports, from inside libstdc++'s
# std::string and std::vector once they are inlined into our code, accesses
# that neither the library nor the code makes; a #pragma around the calling
# line does not reach the header's line. The cases, each turning off only the
# warnings it names:
#   string-concat   "text" + std::to_string(n): a memcpy of 2^63 bytes that
#                   "may overlap" (-Wrestrict), on a branch that the string's
#                   length rules out;
#   vector-append   insert() or resize(n, value) at the end of a byte vector
#                   built from a braced list: the empty move of the elements
#                   after the end is "out of the bounds" of the old storage
#                   (-Warray-bounds), or, with that off, "reading 1 or more
#                   bytes from a region of size 0" (-Wstringop-overread);
#   vector-compare  a std::map keyed by byte vectors: memcmp's length is read
#                   as at least 2^63 (-Wstringop-overread).
# Only for the files named, as the calling directory compiles them, only for
# GCC 12 and only in optimised builds (the Debug test tree never reports
# them); every other warning stays on for those files.
function(daved_gcc_library_false_positive case)
  if(case STREQUAL "string-concat")
    set(warnings restrict)
  elseif(case STREQUAL "vector-append")
    set(warnings array-bounds stringop-overread)
  elseif(case STREQUAL "vector-compare")
    set(warnings stringop-overread)
  else()
    message(FATAL_ERROR "daved_gcc_library_false_positive: no case ${case}")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(w ${warnings})
      set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
                   "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-${w}>")
    endforeach()
  endif()
endfunction()
