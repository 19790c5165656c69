# Test targets of this area.
# GUI tests: they need a display (scripts/test runs CTest under xvfb-run).
quillet_test(NAME shell_gui_test LABEL gui SOURCES gui/shell_gui_test.cpp
  LIBS quillet_shell quillet_bridge_protocol quillet_config)
