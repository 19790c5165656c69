# Test targets of this area.
quillet_test(NAME yuanbao_test LABEL unit SOURCES yuanbao/parse_request_test.cpp LIBS quillet_yuanbao)
