# Fuzz target for the calendar time value's readers; its sources are
# compiled into the target so that the coverage sees them.
set(_ctime_dir ${CMAKE_CURRENT_LIST_DIR}/../pkg/ctime)
add_executable(time_parser_fuzz ${CMAKE_CURRENT_LIST_DIR}/time_parser.cpp
  ${_ctime_dir}/zone.cpp ${_ctime_dir}/rules.cpp ${_ctime_dir}/tzif.cpp
  ${_ctime_dir}/ctime.cpp ${_ctime_dir}/clock.cpp)
target_link_libraries(time_parser_fuzz PRIVATE crontab_flags crontab_clock crontab_utils
  nlohmann_json::nlohmann_json)
target_compile_options(time_parser_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(time_parser_fuzz PRIVATE -fsanitize=fuzzer)
add_test(NAME time_parser_fuzz_corpus
  COMMAND time_parser_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/time_parser)
set_tests_properties(time_parser_fuzz_corpus PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=Asia/Shanghai")
