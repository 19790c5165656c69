# Test targets of this area.
# GUI tests: they need a display (scripts/test runs CTest under xvfb-run).
quillet_test(NAME shell_gui_test LABEL gui SOURCES gui/shell_gui_test.cpp
  LIBS quillet_shell quillet_bridge_protocol quillet_config)

# The real program, driven from outside; the helper closes a window as a
# window manager would.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(close_window gui/close_window.cpp)
target_link_libraries(close_window PRIVATE PkgConfig::X11 quillet_warnings)
quillet_test(NAME program_gui_test LABEL gui SOURCES gui/program_gui_test.cpp LIBS quillet_core)
target_compile_definitions(program_gui_test PRIVATE CLOSE_WINDOW_PATH="$<TARGET_FILE:close_window>")
add_dependencies(program_gui_test close_window quillet restart_probe)
# A program on the shell that restarts itself once.
add_executable(restart_probe gui/restart_probe.cpp)
target_link_libraries(restart_probe PRIVATE quillet_shell quillet_config quillet_warnings)
target_compile_definitions(program_gui_test PRIVATE RESTART_PROBE_PATH="$<TARGET_FILE:restart_probe>")
quillet_test(NAME page_screenshot_test LABEL gui SOURCES gui/page_screenshot_test.cpp gui/program_session.cpp
  LIBS quillet_core)
add_dependencies(page_screenshot_test quillet)
