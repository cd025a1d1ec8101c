target_link_libraries(${name} PRIVATE network benchmark::benchmark benchmark::benchmark_main)
# Certificates and keys are generated at run time by the TLS test fixture.
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/support ${CMAKE_SOURCE_DIR}/libs/network/tests)
