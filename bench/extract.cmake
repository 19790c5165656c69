# Extraction of one large ZIP member by our reader; bench/extract/run.sh
# compares it with unzip (Deflate) and 7-Zip (Deflate64).
add_executable(extract_bench ${CMAKE_CURRENT_SOURCE_DIR}/extract/extract_bench.cpp)
target_link_libraries(extract_bench PRIVATE quillet_downloader_internals quillet_warnings)
