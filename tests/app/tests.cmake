# Test targets of this area.
quillet_test(NAME app_commands_test LABEL unit
  SOURCES app/dispatch_test.cpp app/commands_test.cpp app/state_snapshot_test.cpp app/startup_test.cpp
  LIBS quillet_app)
quillet_test(NAME app_config_test LABEL unit SOURCES app/config_test.cpp LIBS quillet_config PkgConfig::SODIUM)
quillet_test(NAME update_check_test LABEL unit SOURCES app/update_check_test.cpp LIBS quillet_app)
quillet_test(NAME tools_tasks_test LABEL unit SOURCES app/tools_tasks_test.cpp LIBS quillet_app PkgConfig::SODIUM)
if(TARGET quillet)
  quillet_test(NAME app_run_test LABEL e2e SOURCES app/run_test.cpp LIBS quillet_core)
  add_dependencies(app_run_test quillet)
  add_test(NAME installed_desktop_entry COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_install.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(installed_desktop_entry PROPERTIES LABELS e2e)
endif()
