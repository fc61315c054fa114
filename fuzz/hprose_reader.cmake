# Fuzz target for the Hprose reader. The serializer's sources are compiled into
# the target so that libFuzzer's coverage instrumentation sees them.
set(_hprose_io ${CMAKE_CURRENT_LIST_DIR}/../gsdkclient/hprose/io)
add_executable(hprose_reader_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/hprose_reader.cpp
  ${_hprose_io}/value.cpp ${_hprose_io}/writer.cpp ${_hprose_io}/reader.cpp)
target_link_libraries(hprose_reader_fuzz PRIVATE crontab_flags)
target_compile_options(hprose_reader_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(hprose_reader_fuzz PRIVATE -fsanitize=fuzzer)
# Runs every input of the seed corpus once (no fuzzing).
add_test(NAME hprose_reader_fuzz_corpus
  COMMAND hprose_reader_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/hprose_reader)
set_tests_properties(hprose_reader_fuzz_corpus PROPERTIES TIMEOUT 120)
