# Fuzz target for the configuration service's JSON replies (configs and
# notifications). The client's sources are compiled into the target so that
# libFuzzer's coverage instrumentation sees them.
get_target_property(_agollo_sources crontab_agollo SOURCES)
get_target_property(_agollo_libs crontab_agollo LINK_LIBRARIES)
list(TRANSFORM _agollo_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/../agollo/)
add_executable(apollo_reply_fuzz ${CMAKE_CURRENT_LIST_DIR}/apollo_reply.cpp ${_agollo_sources})
target_link_libraries(apollo_reply_fuzz PRIVATE ${_agollo_libs})
target_compile_options(apollo_reply_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(apollo_reply_fuzz PRIVATE -fsanitize=fuzzer)
# Runs every input of the seed corpus once (no fuzzing).
add_test(NAME apollo_reply_fuzz_corpus
  COMMAND apollo_reply_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/apollo_reply)
set_tests_properties(apollo_reply_fuzz_corpus PROPERTIES TIMEOUT 120)
