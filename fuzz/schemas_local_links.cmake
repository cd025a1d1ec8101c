target_link_libraries(${target} PRIVATE schemas protobuf::libprotobuf)
