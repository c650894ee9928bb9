# Extra libraries per benchmark (one line each).
if(TARGET pq_bench)
  target_link_libraries(pq_bench PRIVATE lm::rdp_crypto)
endif()
if(TARGET identity_bench)
  target_link_libraries(identity_bench PRIVATE lm::rdp_session PkgConfig::ARGON2)
endif()
