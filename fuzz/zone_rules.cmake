# Fuzz target for the time-zone readers (zone files, POSIX TZ rules); their
# sources are compiled into the target so that the coverage sees them.
set(_ctime_dir ${CMAKE_CURRENT_LIST_DIR}/../pkg/ctime)
add_executable(zone_rules_fuzz ${CMAKE_CURRENT_LIST_DIR}/zone_rules.cpp
  ${_ctime_dir}/rules.cpp ${_ctime_dir}/tzif.cpp ${_ctime_dir}/zone.cpp)
target_link_libraries(zone_rules_fuzz PRIVATE crontab_flags crontab_utils)
target_compile_options(zone_rules_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(zone_rules_fuzz PRIVATE -fsanitize=fuzzer)
add_test(NAME zone_rules_fuzz_corpus
  COMMAND zone_rules_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/zone_rules)
set_tests_properties(zone_rules_fuzz_corpus PROPERTIES TIMEOUT 120)
