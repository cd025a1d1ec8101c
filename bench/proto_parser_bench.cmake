target_link_libraries(proto_parser_bench PRIVATE proto benchmark::benchmark benchmark::benchmark_main)
