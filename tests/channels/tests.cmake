# Test targets of this area.
quillet_test(NAME channels_test LABEL unit
  SOURCES channels/video_file_name_test.cpp channels/direct_download_test.cpp channels/channels_resolver_test.cpp
  LIBS quillet_channels)
