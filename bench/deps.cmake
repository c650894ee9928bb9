# Extra libraries of single benchmarks (one line per benchmark).
if(TARGET device_factor_bench)
  target_link_libraries(device_factor_bench PRIVATE lm::app lm::platform OpenSSL::Crypto)
endif()
target_link_libraries(asset_serving_bench PRIVATE lm::platform lm::web_assets PkgConfig::BROTLI)
if(TARGET startup_bench)
  if(LM_WITH_GTK)
    # The start-up benchmark runs the program and the minimal WebKitGTK window as processes.
    target_compile_definitions(startup_bench PRIVATE LM_LOAMSTEAD_EXE="$<TARGET_FILE:loamstead>"
      LM_MINIMAL_WEBVIEW_EXE="$<TARGET_FILE:lm-minimal-webview>" LM_BENCH_OUT="${PROJECT_BINARY_DIR}/bench")
    add_dependencies(startup_bench loamstead lm-minimal-webview)
  else()
    set_target_properties(startup_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
