# Tests of the program as a test build makes it: its outside services (the
# Yuanbao site, the Channels site, the update server) are loopback servers on
# the fixed ports of the "loopback" preset, served by the tests themselves.
# Each test carries the label loopback and is a dependency of loopback_checks.

# The program updates itself from the loopback update server and starts again
# as the new program. A copy of the program is run; the build's own stays.
quillet_test(NAME update_gui_test LABEL loopback SOURCES loopback/update_gui_test.cpp gui/program_session.cpp
  LIBS quillet_core)
target_compile_definitions(update_gui_test PRIVATE QUILLET_TEST_UPDATE_SECRET_KEY="${QUILLET_TEST_UPDATE_SECRET_KEY}")
add_dependencies(loopback_checks update_gui_test quillet)

# The menu's sign-in in the real program, against a loopback Yuanbao site.
quillet_test(NAME sign_in_window_test LABEL loopback SOURCES loopback/sign_in_window_test.cpp
  LIBS quillet_core quillet_config)
add_dependencies(sign_in_window_test quillet)
add_dependencies(loopback_checks sign_in_window_test quillet)

# A Channels link through the whole job, against loopback Yuanbao, Channels and video servers.
quillet_test(NAME channels_loopback_test LABEL loopback SOURCES loopback/channels_e2e_test.cpp LIBS quillet_app)
add_dependencies(loopback_checks channels_loopback_test quillet)
