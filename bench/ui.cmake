# The application's window: building MainComponent (every picture decoded,
# every widget made), one full software paint of it, and the GUI tick at rest
# with 1, 10 and 50 devices. Run under scripts/xvfb-run.sh;
# bench/ui/start_to_window.sh measures process start to the window being
# mapped.
if(TARGET orvela_ui)
  daved_add_benchmark(ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/ui_bench.cpp LIBS orvela_ui)
endif()
# A slider's drag end to the GUI tick that mirrors the device's echo, with the
# real worker against the stand-ins in process, in a private namespace:
#   scripts/xvfb-run.sh build/bench/bench/gui_roundtrip_bench [count]
if(TARGET orvela_ui AND TARGET daved_test_support)
  daved_add_benchmark(gui_roundtrip_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/gui_roundtrip_bench.cpp ${PROJECT_SOURCE_DIR}/tests/control/sim_host.cpp
    LIBS orvela_ui daved_hostsim daved_test_support)
  target_include_directories(gui_roundtrip_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/control)
endif()
# The idle cost of the whole application against an empty JUCE window of
# the same modules, in interleaved rounds (a second empty window, three
# devices with none and with one selected, 22 devices), each against the
# empty window measured alone before and after it; docs/idle-cpu.md gives
# the figures and bench/ui/idle_cpu.sh the command:
#   scripts/xvfb-run.sh build/bench/bench/app_idle_cpu [rounds [seconds [settle-seconds [cpu [beside]]]]]
if(TARGET OrvelaControl AND TARGET daved-hostsim AND TARGET xshot)
  add_executable(empty_juce_window ${CMAKE_CURRENT_LIST_DIR}/ui/empty_juce_window.cpp)
  target_link_libraries(empty_juce_window PRIVATE kestov_juce daved_warnings)
  daved_add_benchmark(app_idle_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/app_idle_cpu.cpp LIBS orvela_ui GTest::gtest)
  target_include_directories(app_idle_cpu PRIVATE ${PROJECT_SOURCE_DIR}/tests/ui)
  target_compile_definitions(app_idle_cpu PRIVATE ORVELA_CONTROL_BINARY="$<TARGET_FILE:OrvelaControl>"
                                                  DAVED_HOSTSIM_PROGRAM="$<TARGET_FILE:daved-hostsim>"
                                                  XSHOT_BINARY="$<TARGET_FILE:xshot>"
                                                  EMPTY_JUCE_WINDOW_BINARY="$<TARGET_FILE:empty_juce_window>"
                                                  UI_SHOTS_DIR="${PROJECT_BINARY_DIR}/ui-shots")
  add_dependencies(app_idle_cpu OrvelaControl daved-hostsim empty_juce_window)
endif()
