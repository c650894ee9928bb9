target_link_libraries(fs_bench PRIVATE lm::app lm::build_env OpenSSL::Crypto)
