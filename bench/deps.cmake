# Per-benchmark extra libraries, one line per benchmark.
target_link_libraries(net_bench PRIVATE lm::core CURL::libcurl)
