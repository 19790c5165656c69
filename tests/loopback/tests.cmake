# Tests of the program as a test build makes it: its outside services (the
# Yuanbao site, the Channels site, the update server) are loopback servers on
# the fixed ports of the "loopback" preset, served by the tests themselves.
# Each test carries the label loopback and is a dependency of loopback_checks.

# The menu's sign-in in the real program, against a loopback Yuanbao site.
quillet_test(NAME sign_in_window_test LABEL loopback SOURCES loopback/sign_in_window_test.cpp
  LIBS quillet_core quillet_config)
add_dependencies(sign_in_window_test quillet)
add_dependencies(loopback_checks sign_in_window_test quillet)
