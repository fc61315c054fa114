# Ranking report: building the CSV of 100,000 rows and composing the mail,
# against a plain base64 encode of the same CSV bytes in the same run
# (bench/report_ratio.sh gives the ratio from several paired runs).
add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp)
target_link_libraries(report_bench PRIVATE crontab_flags crontab_api crontab_tools
  OpenSSL::Crypto benchmark::benchmark)
