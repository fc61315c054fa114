# `crontab check` against the real peers: the MariaDB, Redis and SMTP servers
# of the fixtures, the VADI test peer and the fake configuration service in
# the test's process.
crontab_test(e2e_check_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_fake_vadi crontab_peers crontab_agollo
  FIXTURES mariadb redis smtp LABELS e2e peers TIMEOUT 300)
target_compile_definitions(e2e_check_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_check_test crontab)
