# The Channels video download from a loopback server against `curl -o` of the same file.
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(bench_direct_download ${CMAKE_CURRENT_LIST_DIR}/direct_download/bench_direct_download.cpp)
target_include_directories(bench_direct_download PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_direct_download PRIVATE quillet_channels benchmark::benchmark PkgConfig::BENCH_HTTPLIB
  quillet_warnings)
