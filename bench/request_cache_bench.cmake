target_link_libraries(request_cache_bench PRIVATE network benchmark::benchmark benchmark::benchmark_main)
