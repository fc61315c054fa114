# Fuzz target for the cron expression parser; the schedule and calendar
# sources are compiled into the target so that the coverage sees them.
set(_cron_dir ${CMAKE_CURRENT_LIST_DIR}/../pkg/cron)
set(_ctime_dir ${CMAKE_CURRENT_LIST_DIR}/../pkg/ctime)
add_executable(cron_parser_fuzz ${CMAKE_CURRENT_LIST_DIR}/cron_parser.cpp
  ${_cron_dir}/schedule.cpp ${_ctime_dir}/zone.cpp ${_ctime_dir}/rules.cpp ${_ctime_dir}/tzif.cpp
  ${_ctime_dir}/ctime.cpp ${_ctime_dir}/clock.cpp)
target_link_libraries(cron_parser_fuzz PRIVATE crontab_flags crontab_clock crontab_utils
  nlohmann_json::nlohmann_json)
target_compile_options(cron_parser_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(cron_parser_fuzz PRIVATE -fsanitize=fuzzer)
add_test(NAME cron_parser_fuzz_corpus
  COMMAND cron_parser_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/cron_parser)
set_tests_properties(cron_parser_fuzz_corpus PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=Asia/Shanghai")
