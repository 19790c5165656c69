# The shell: event delivery into the page, and start-up and memory of the
# real program against a bare WebKitGTK window (bench/shell/run_startup_bench.sh).
if(QUILLET_BUILD_SHELL)
  add_executable(bench_shell_events ${CMAKE_CURRENT_LIST_DIR}/shell/event_delivery_bench.cpp)
  target_link_libraries(bench_shell_events PRIVATE quillet_shell quillet_config quillet_warnings)

  add_library(bench_first_answer_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/shell/first_answer_shim.c)
  target_link_libraries(bench_first_answer_shim PRIVATE ${CMAKE_DL_LIBS})

  add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/shell/bare_window.c)
  target_link_libraries(bench_bare_window PRIVATE PkgConfig::GTK4 PkgConfig::WEBKIT)
endif()
