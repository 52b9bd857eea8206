# Fuzz targets. Each target is one source file defining
# LLVMFuzzerTestOneInput. In an ordinary build it is linked with a small
# driver that replays its seed corpus, registered as a CTest test; with
# DAVED_FUZZ=ON (clang) it is linked with libFuzzer instead.
#
#   daved_add_fuzz_target(<name> SOURCE <file> LIBS <libs...> CORPUS <folder> [NETNS])
# NETNS: the corpus test opens sockets and runs in a private network namespace.

# The libraries under test need the coverage instrumentation too, or libFuzzer
# sees only the edges of the target's own file and mutates blindly.
if(DAVED_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DAVED_FUZZ=ON needs clang and libFuzzer: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(daved_add_fuzz_target name)
  cmake_parse_arguments(A "NETNS" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(DAVED_TSAN_ONLY)
    return()
  endif()
  daved_require_targets(${name} ${A_LIBS})
  get_filename_component(corpus "${A_CORPUS}" ABSOLUTE)
  if(DAVED_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCE} "${PROJECT_SOURCE_DIR}/fuzz/support/corpus_driver.cpp")
    if(A_NETNS)
      add_test(NAME fuzz_corpus.${name} COMMAND ${DAVED_NETNS_RUN} $<TARGET_FILE:${name}> "${corpus}")
    else()
      add_test(NAME fuzz_corpus.${name} COMMAND ${name} "${corpus}")
    endif()
    set_tests_properties(fuzz_corpus.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} daved_warnings)
endfunction()
