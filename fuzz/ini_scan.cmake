target_link_libraries(${target} PRIVATE frame_ini)
