# Extra libraries per benchmark (one line each).
if(TARGET pq_bench)
  target_link_libraries(pq_bench PRIVATE lm::rdp_crypto)
endif()
