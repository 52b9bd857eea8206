# Test registration. Every test program runs each of its tests inside a
# private network namespace of its own (scripts/netns-run.sh), so fixed ports
# never collide, CTest runs in parallel, and no packet leaves the machine.
set(DAVED_NETNS_RUN "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh")

# Every library a test, benchmark or fuzz program links must be a target of
# this tree: a plain name would only fail at link time, so an option that
# leaves a part out would break the build unseen by a configure-only check.
function(daved_require_targets program)
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "${program} links ${lib}, which this configuration does not build")
    endif()
  endforeach()
endfunction()

# daved_add_test_program(<name> SOURCES <files...> LIBS <libs...> [TSAN] [LABELS <labels...>]
#                        [WRAPPER <script>] [TIMEOUT <seconds>])
# In the thread-sanitizer tree only programs marked TSAN are built. WRAPPER
# replaces the namespace wrapper with one that enters a namespace itself.
# TIMEOUT (120 s unless given) only ends a test that hangs: it is many times
# what a test takes on a machine loaded to twice its cores.
function(daved_add_test_program name)
  cmake_parse_arguments(A "TSAN" "WRAPPER;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(DAVED_TSAN_ONLY AND NOT A_TSAN)
    return()
  endif()
  daved_require_targets(${name} ${A_LIBS})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} daved_test_support GTest::gmock GTest::gtest_main daved_warnings)
  if(NOT A_WRAPPER)
    set(A_WRAPPER "${DAVED_NETNS_RUN}")
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${A_WRAPPER}")
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()
