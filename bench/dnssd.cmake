# DNS-SD provider figures: discovery time of 22 devices and the rate of
# replies through DNSServiceProcessResult. Multicasts, so it refuses to run
# outside a private namespace: scripts/netns-run.sh build/release/bench/dnssd_bench
daved_add_benchmark(dnssd_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_bench.cpp" LIBS daved_platform daved_hostsim)
# The engine's cost for asked-for records behind a full cache, in-process.
daved_add_benchmark(dnssd_cache_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_cache_bench.cpp" LIBS daved_platform)
target_include_directories(dnssd_cache_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
