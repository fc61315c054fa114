# Report mail: composing the ranking mail with a 100,000-row CSV attachment,
# against a plain base64 encode of the same CSV bytes in the same run.
add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp)
target_link_libraries(report_bench PRIVATE crontab_flags crontab_api crontab_tools
  OpenSSL::Crypto benchmark::benchmark)
