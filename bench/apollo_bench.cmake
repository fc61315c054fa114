add_executable(apollo_bench ${CMAKE_CURRENT_LIST_DIR}/apollo_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../configs/entity_fields.cpp)
target_link_libraries(apollo_bench PRIVATE crontab_flags crontab_agollo crontab_fake_apollo
  deps::yaml benchmark::benchmark)
