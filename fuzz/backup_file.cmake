# Fuzz target for the configuration backup file reader. The sources are
# compiled into the target so that libFuzzer's coverage instrumentation sees
# them.
set(_agollo ${CMAKE_CURRENT_LIST_DIR}/../agollo)
add_executable(backup_file_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/backup_file.cpp
  ${_agollo}/backup.cpp ${_agollo}/cache.cpp ${_agollo}/os_error.cpp ${_agollo}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../configs/entity_fields.cpp)
target_link_libraries(backup_file_fuzz PRIVATE crontab_flags crontab_utils deps::yaml
  nlohmann_json::nlohmann_json)
target_compile_options(backup_file_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(backup_file_fuzz PRIVATE -fsanitize=fuzzer)
# Runs every input of the seed corpus once (no fuzzing).
add_test(NAME backup_file_fuzz_corpus
  COMMAND backup_file_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/backup_file)
set_tests_properties(backup_file_fuzz_corpus PROPERTIES TIMEOUT 120)
