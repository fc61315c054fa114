# Fuzz target for a published configuration document: decoding into the
# service's record and the masked change printout. The sources are compiled
# into the target so that libFuzzer's coverage instrumentation sees them.
set(_agollo ${CMAKE_CURRENT_LIST_DIR}/../agollo)
set(_configs ${CMAKE_CURRENT_LIST_DIR}/../configs)
add_executable(config_document_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/config_document.cpp
  ${_agollo}/backup.cpp ${_agollo}/cache.cpp ${_agollo}/os_error.cpp ${_agollo}/record.cpp
  ${_configs}/entity_fields.cpp ${_configs}/mask.cpp)
target_link_libraries(config_document_fuzz PRIVATE crontab_flags crontab_utils deps::yaml
  nlohmann_json::nlohmann_json)
target_compile_options(config_document_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(config_document_fuzz PRIVATE -fsanitize=fuzzer)
# Runs every input of the seed corpus once (no fuzzing).
add_test(NAME config_document_fuzz_corpus
  COMMAND config_document_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/config_document)
set_tests_properties(config_document_fuzz_corpus PROPERTIES TIMEOUT 120)
