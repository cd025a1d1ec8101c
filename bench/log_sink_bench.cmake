target_link_libraries(log_sink_bench PRIVATE frame benchmark::benchmark)
