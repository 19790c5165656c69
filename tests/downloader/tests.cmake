# Test targets of this area.
quillet_test(NAME ytdlp_runner_test LABEL unit SOURCES downloader/ytdlp_runner_test.cpp LIBS quillet_downloader)
quillet_test(NAME http_client_test LABEL unit SOURCES downloader/http_client_test.cpp LIBS quillet_downloader)
quillet_test(NAME sites_test LABEL unit SOURCES downloader/sites_test.cpp LIBS quillet_downloader)
quillet_test(NAME tool_specs_test LABEL unit SOURCES downloader/tool_specs_test.cpp LIBS quillet_downloader)
quillet_test(NAME download_job_test LABEL unit SOURCES downloader/download_job_test.cpp LIBS quillet_app)
quillet_test(NAME download_e2e_test LABEL e2e SOURCES downloader/download_e2e_test.cpp LIBS quillet_app)
