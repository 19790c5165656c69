quillet_test(NAME runtime_test LABEL unit SOURCES lib/runtime_test.cpp LIBS quillet_lib)
