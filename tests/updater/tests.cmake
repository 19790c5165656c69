# Test targets of this area.
quillet_test(NAME updater_test LABEL unit SOURCES updater/minisign_test.cpp updater/release_test.cpp updater/updater_test.cpp
  updater/update_address_test.cpp
  LIBS quillet_updater)
