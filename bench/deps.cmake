# Per-benchmark extra libraries, one line per benchmark.
if(TARGET redact_bench)
  target_link_libraries(redact_bench PRIVATE lm::pty_core PkgConfig::PCRE2)
endif()
if(TARGET runner_bench)
  target_link_libraries(runner_bench PRIVATE lm::core)
endif()
