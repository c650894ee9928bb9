# Extra libraries of single benchmarks (one line per benchmark).
if(TARGET device_factor_bench)
  target_link_libraries(device_factor_bench PRIVATE lm::app lm::platform OpenSSL::Crypto)
endif()
