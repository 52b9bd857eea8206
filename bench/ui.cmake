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
#   scripts/xvfb-run.sh build/release/bench/gui_roundtrip_bench [count]
if(TARGET orvela_ui AND TARGET daved_test_support)
  daved_add_benchmark(gui_roundtrip_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/gui_roundtrip_bench.cpp ${PROJECT_SOURCE_DIR}/tests/control/sim_host.cpp
    LIBS orvela_ui daved_hostsim daved_test_support)
  target_include_directories(gui_roundtrip_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/control)
endif()
