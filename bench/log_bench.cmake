# Logger: time per written console line and per line dropped by sampling,
# against spdlog writing a line of the same JSON shape in the same run.
find_package(spdlog REQUIRED)
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE crontab_flags crontab_log spdlog::spdlog
  benchmark::benchmark)
