# The card gift under crashes (crash points x topologies), against a MariaDB
# server of the test's own at each isolation level: one ctest entry per level,
# so the two run side by side. The clock is moved with libfaketime, which the
# sanitizer runtimes interpose on too: the plain build only.
if(NOT CRONTAB_SANITIZE)
  crontab_test(e2e_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS crontab_e2e_process crontab_fake_apollo crontab_fake_vadi crontab_db_faults crontab_peers
         crontab_db crontab_models crontab_redis
    FIXTURES redis LABELS e2e peers TIMEOUT 900)
  target_compile_definitions(e2e_crash_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
  add_dependencies(e2e_crash_test crontab)
  set_property(TEST e2e_crash_test APPEND PROPERTY ENVIRONMENT
    "CRONTAB_TEST_ISOLATION=REPEATABLE-READ")
  add_test(NAME e2e_crash_test_read_committed COMMAND e2e_crash_test)
  get_test_property(e2e_crash_test ENVIRONMENT _crash_env)
  get_test_property(e2e_crash_test FIXTURES_REQUIRED _crash_fixtures)
  list(FILTER _crash_env EXCLUDE REGEX "^CRONTAB_TEST_ISOLATION=")
  set_tests_properties(e2e_crash_test_read_committed PROPERTIES
    ENVIRONMENT "${_crash_env};CRONTAB_TEST_ISOLATION=READ-COMMITTED"
    FIXTURES_REQUIRED "${_crash_fixtures}" LABELS "e2e;peers" TIMEOUT 900)
endif()
