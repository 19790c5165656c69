# What one hostile service reply costs the Channels resolver in memory.
add_executable(bench_service_reply ${CMAKE_CURRENT_LIST_DIR}/service_reply/bench_service_reply.cpp)
target_link_libraries(bench_service_reply PRIVATE quillet_channels quillet_warnings)
