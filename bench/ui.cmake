# The application's window: building MainComponent (every picture decoded,
# every widget made) and one full software paint of it. Run under
# scripts/xvfb-run.sh; bench/ui/start_to_window.sh measures process start to
# the window being mapped.
if(TARGET orvela_ui)
  daved_add_benchmark(ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/ui_bench.cpp LIBS orvela_ui)
endif()
