add_executable(apollo_bench ${CMAKE_CURRENT_LIST_DIR}/apollo_bench.cpp)
target_link_libraries(apollo_bench PRIVATE crontab_flags crontab_agollo crontab_configs
  crontab_fake_apollo deps::yaml benchmark::benchmark)
