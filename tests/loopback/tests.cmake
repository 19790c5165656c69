# Tests of the program as a test build makes it: its outside services (the
# Yuanbao site, the Channels site, the update server) are loopback servers on
# the fixed ports of the "loopback" preset, served by the tests themselves.
# Each test carries the label loopback and is a dependency of loopback_checks.

quillet_test(NAME channels_loopback_test LABEL loopback SOURCES loopback/channels_e2e_test.cpp LIBS quillet_app)
add_dependencies(loopback_checks channels_loopback_test quillet)
