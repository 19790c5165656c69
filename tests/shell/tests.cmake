# Test targets of this area.
# Display-free pieces of the shell.
quillet_test(NAME bridge_protocol_test LABEL unit SOURCES shell/bridge_protocol_test.cpp LIBS quillet_bridge_protocol)
quillet_test(NAME shell_commands_test LABEL unit SOURCES shell/shell_commands_test.cpp LIBS quillet_bridge_protocol quillet_config)
# Failures of the builder that need no display.
quillet_test(NAME shell_builder_test LABEL unit SOURCES shell/shell_builder_test.cpp LIBS quillet_shell quillet_config)
