# The yt-dlp runner against a child that floods it with progress lines.
add_executable(bench_flood_ytdlp ${CMAKE_CURRENT_LIST_DIR}/ytdlp_runner/flood_ytdlp.c)
add_executable(bench_ytdlp_runner ${CMAKE_CURRENT_LIST_DIR}/ytdlp_runner/bench_ytdlp_runner.cpp)
target_link_libraries(bench_ytdlp_runner PRIVATE quillet_downloader benchmark::benchmark quillet_warnings)
target_compile_definitions(bench_ytdlp_runner PRIVATE QUILLET_FLOOD_PROGRAM="$<TARGET_FILE:bench_flood_ytdlp>")
add_dependencies(bench_ytdlp_runner bench_flood_ytdlp)
