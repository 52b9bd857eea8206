# Runtime step and timer figures, with the same timer workload on libuv for
# comparison (libuv is used by this benchmark only).
pkg_check_modules(LIBUV IMPORTED_TARGET libuv)
if(LIBUV_FOUND)
  daved_add_benchmark(runtime_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/runtime_libuv_bench.cpp LIBS daved_platform PkgConfig::LIBUV)
else()
  daved_add_benchmark(runtime_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp LIBS daved_platform)
endif()
