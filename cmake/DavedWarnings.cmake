# Strict warnings for the project's own code. Third-party headers come from
# system include directories and are not affected. Warnings are errors in the
# test trees; optimised trees keep the warnings but not as errors, since GCC's
# optimiser reports false positives (-Wrestrict, -Wstringop-overflow) that
# depend on inlining decisions rather than on the code.
add_library(daved_warnings INTERFACE)
target_compile_options(daved_warnings INTERFACE -Wall -Wextra
  $<$<NOT:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
