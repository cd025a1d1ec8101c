find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(BENCH_CARES REQUIRED IMPORTED_TARGET libcares)
target_include_directories(addressing_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
target_link_libraries(addressing_bench PRIVATE network PkgConfig::IDN2 PkgConfig::BENCH_CARES benchmark::benchmark
  benchmark::benchmark_main)
