# Fuzz target for the transport's frame reader. The frame code is compiled into
# the target so that libFuzzer's coverage instrumentation sees it.
set(_rpc_dir ${CMAKE_CURRENT_LIST_DIR}/../gsdkclient/hprose/rpc)
add_executable(frame_reader_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/frame_reader.cpp ${_rpc_dir}/frame.cpp ${_rpc_dir}/errors.cpp)
target_link_libraries(frame_reader_fuzz PRIVATE crontab_flags)
target_compile_options(frame_reader_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(frame_reader_fuzz PRIVATE -fsanitize=fuzzer)
# Runs every input of the seed corpus once (no fuzzing).
add_test(NAME frame_reader_fuzz_corpus
  COMMAND frame_reader_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/frame_reader)
set_tests_properties(frame_reader_fuzz_corpus PROPERTIES TIMEOUT 120)
