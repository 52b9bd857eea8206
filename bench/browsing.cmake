# Device browsing figures with the application's settings against the
# responder stand-in (RFC 6762 answer delays on). Multicasts, so run it in a
# private namespace: scripts/netns-run.sh build/bench/bench/browsing_bench
daved_add_benchmark(browsing_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/browsing_bench.cpp" LIBS daved_browsing daved_hostsim)
