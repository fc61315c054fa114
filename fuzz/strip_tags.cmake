# Fuzz target for the tag stripper.
add_executable(strip_tags_fuzz ${CMAKE_CURRENT_LIST_DIR}/strip_tags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../utils/strip_tags.cpp)
target_link_libraries(strip_tags_fuzz PRIVATE crontab_flags)
target_compile_options(strip_tags_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(strip_tags_fuzz PRIVATE -fsanitize=fuzzer)
add_test(NAME strip_tags_fuzz_corpus
  COMMAND strip_tags_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/strip_tags)
set_tests_properties(strip_tags_fuzz_corpus PROPERTIES TIMEOUT 120)
