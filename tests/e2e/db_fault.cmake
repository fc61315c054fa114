# The service binary against databases that stop answering (a MariaDB server
# of the test's own, frozen or locked, and a black-holed port).
crontab_test(e2e_db_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_fault_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_db_faults crontab_db
       nlohmann_json::nlohmann_json
  LABELS e2e peers TIMEOUT 600)
target_compile_definitions(e2e_db_fault_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_db_fault_test crontab)
if(CRONTAB_SANITIZE)
  # libfaketime and the sanitizer runtimes both interpose on the clock.
  set_property(TEST e2e_db_fault_test APPEND PROPERTY ENVIRONMENT
    "GTEST_FILTER=-ScheduledDbFaultTest.*")
endif()
