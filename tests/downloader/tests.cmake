# Test targets of this area.
quillet_test(NAME ytdlp_runner_test LABEL unit SOURCES downloader/ytdlp_runner_test.cpp LIBS quillet_downloader)
quillet_test(NAME http_client_test LABEL unit SOURCES downloader/http_client_test.cpp LIBS quillet_http)
quillet_test(NAME sites_test LABEL unit SOURCES downloader/sites_test.cpp LIBS quillet_downloader)
quillet_test(NAME tool_specs_test LABEL unit SOURCES downloader/tool_specs_test.cpp LIBS quillet_downloader)
quillet_test(NAME download_job_test LABEL unit SOURCES downloader/download_job_test.cpp LIBS quillet_app)
quillet_test(NAME download_e2e_test LABEL e2e SOURCES downloader/download_e2e_test.cpp LIBS quillet_app)
quillet_test(NAME tools_manager_test LABEL unit SOURCES downloader/tools_manager_test.cpp LIBS quillet_downloader PkgConfig::SODIUM)
quillet_test(NAME tool_download_test LABEL unit SOURCES downloader/tool_download_test.cpp LIBS quillet_downloader PkgConfig::SODIUM)

# Archive fixtures, made by python's zipfile, 7-Zip and libzstd at build time.
find_program(QUILLET_PYTHON3 python3 REQUIRED)
set(QUILLET_ARCHIVE_FIXTURES ${PROJECT_BINARY_DIR}/fixtures/archives)
add_custom_command(
  OUTPUT ${QUILLET_ARCHIVE_FIXTURES}/stamp
  COMMAND ${QUILLET_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/fixtures/archives/make_archives.py ${QUILLET_ARCHIVE_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${QUILLET_ARCHIVE_FIXTURES}/stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/archives/make_archives.py
  COMMENT "Making the archive fixtures")
add_custom_target(archive_fixtures DEPENDS ${QUILLET_ARCHIVE_FIXTURES}/stamp)
quillet_test(NAME deflate64_test LABEL unit SOURCES downloader/deflate64_test.cpp LIBS quillet_downloader_internals ZLIB::ZLIB)
quillet_test(NAME zip_reader_test LABEL unit SOURCES downloader/zip_reader_test.cpp LIBS quillet_downloader_internals)
quillet_test(NAME tools_archive_test LABEL unit SOURCES downloader/tools_archive_test.cpp LIBS quillet_downloader)
add_dependencies(zip_reader_test archive_fixtures)
add_dependencies(tools_archive_test archive_fixtures)
# Unpackings that fail; one of them kills a child while it unpacks.
add_executable(unpack_child downloader/unpack_child.cpp)
target_link_libraries(unpack_child PRIVATE quillet_downloader quillet_warnings)
quillet_test(NAME tools_unpack_test LABEL unit SOURCES downloader/tools_unpack_test.cpp LIBS quillet_downloader PkgConfig::SODIUM)
target_compile_definitions(tools_unpack_test PRIVATE UNPACK_CHILD_PATH="$<TARGET_FILE:unpack_child>")
add_dependencies(tools_unpack_test unpack_child archive_fixtures)
# yt-dlp runs that go wrong; one measures the runner's memory in a probe.
add_executable(ytdlp_run_probe downloader/ytdlp_run_probe.cpp)
target_link_libraries(ytdlp_run_probe PRIVATE quillet_downloader quillet_warnings)
quillet_test(NAME ytdlp_runner_faults_test LABEL unit SOURCES downloader/ytdlp_runner_faults_test.cpp
  LIBS quillet_downloader)
target_compile_definitions(ytdlp_runner_faults_test PRIVATE YTDLP_RUN_PROBE_PATH="$<TARGET_FILE:ytdlp_run_probe>")
add_dependencies(ytdlp_runner_faults_test ytdlp_run_probe)
