# Strict warnings for the project's own code. Third-party headers come from
# system include directories and are not affected.
add_library(daved_warnings INTERFACE)
target_compile_options(daved_warnings INTERFACE
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
