# Test targets of this area.
quillet_test(NAME yuanbao_test LABEL unit
  SOURCES
    yuanbao/parse_request_test.cpp yuanbao/cookies_test.cpp yuanbao/probe_test.cpp yuanbao/sign_in_test.cpp
    yuanbao/yuanbao_commands_test.cpp
  LIBS quillet_yuanbao)
