# Card gifts against a MariaDB server of the benchmark's own and the VADI test
# peer: one user's step against the same round trips made directly, and the
# whole job over 10,000 users.
add_executable(gift_bench ${CMAKE_CURRENT_LIST_DIR}/gift_bench.cpp)
target_link_libraries(gift_bench PRIVATE crontab_flags crontab_api crontab_fake_vadi crontab_peers
  PkgConfig::MARIADB benchmark::benchmark)
target_compile_definitions(gift_bench PRIVATE CRONTAB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
