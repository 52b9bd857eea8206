# DNS-SD provider figures: discovery time of 22 devices and the rate of
# replies through DNSServiceProcessResult. Multicasts, so it refuses to run
# outside a private namespace: scripts/netns-run.sh build/bench/bench/dnssd_bench
daved_add_benchmark(dnssd_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_bench.cpp" LIBS daved_platform daved_hostsim)
# The engine's cost for asked-for records behind a full cache, in-process.
daved_add_benchmark(dnssd_cache_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_cache_bench.cpp" LIBS daved_platform)
target_include_directories(dnssd_cache_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
# Wake-ups a minute of a process holding one browse (a whole-program run of
# 60 s): scripts/netns-run.sh build/bench/bench/dnssd_idle_bench
daved_add_benchmark(dnssd_idle_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_idle_bench.cpp" LIBS daved_platform daved_hostsim)
# A burst of 10,000 devices announcing themselves once: the devices filed and
# the time (a whole-program run in a private namespace):
# scripts/netns-run.sh build/bench/bench/dnssd_burst_bench [devices]
daved_add_benchmark(dnssd_burst_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/dnssd_burst_bench.cpp" LIBS daved_platform)
target_include_directories(dnssd_burst_bench PRIVATE "${PROJECT_SOURCE_DIR}/stack/platform_all/linux_gcc/dnssd/src")
# GCC 12 false positives inside libstdc++ (see cmake/DavedWarnings.cmake).
daved_gcc_library_false_positive(vector-append "${CMAKE_CURRENT_LIST_DIR}/dnssd_burst_bench.cpp")
