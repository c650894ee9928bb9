# Extra libraries of single benchmarks (one line per benchmark).
if(TARGET device_factor_bench)
  target_link_libraries(device_factor_bench PRIVATE lm::app lm::platform OpenSSL::Crypto)
endif()
if(TARGET net_bench)
  target_link_libraries(net_bench PRIVATE lm::core CURL::libcurl)
endif()
