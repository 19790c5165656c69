# The shell: event delivery into the page, and start-up and memory against a
# bare WebKitGTK window (bench/shell/run_startup_bench.sh runs both).
if(QUILLET_BUILD_SHELL)
  add_executable(bench_shell_events ${CMAKE_CURRENT_LIST_DIR}/shell/event_delivery_bench.cpp)
  target_link_libraries(bench_shell_events PRIVATE quillet_shell quillet_config quillet_warnings)

  add_executable(bench_shell_startup ${CMAKE_CURRENT_LIST_DIR}/shell/startup_probe.cpp)
  target_link_libraries(bench_shell_startup PRIVATE quillet_shell quillet_page_files quillet_config quillet_warnings)

  add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/shell/bare_window.c)
  target_link_libraries(bench_bare_window PRIVATE PkgConfig::GTK4 PkgConfig::WEBKIT)
endif()
