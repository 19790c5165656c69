# A tool download from a loopback server against `curl -o` of the same file.
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(bench_tools_download ${CMAKE_CURRENT_LIST_DIR}/tools_download/bench_tools_download.cpp)
target_include_directories(bench_tools_download PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_tools_download PRIVATE quillet_downloader benchmark::benchmark PkgConfig::BENCH_HTTPLIB
  PkgConfig::SODIUM quillet_warnings)
