# The service binary against a failing configuration service (the fake, in
# the test process): bad statuses, endless bodies, poisoned documents.
crontab_test(e2e_config_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fault_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo nlohmann_json::nlohmann_json
  LABELS e2e TIMEOUT 600)
target_compile_definitions(e2e_config_fault_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_config_fault_test crontab)
