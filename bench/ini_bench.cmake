target_link_libraries(${name} PRIVATE frame_ini benchmark::benchmark benchmark::benchmark_main)
