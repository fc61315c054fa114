crontab_test(e2e_metrics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_fake_vadi crontab_peers crontab_db crontab_models
       crontab_promtool_check crontab_mail_check deps::httplib nlohmann_json::nlohmann_json
  FIXTURES mariadb smtp LABELS e2e peers TIMEOUT 300)
target_compile_definitions(e2e_metrics_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_metrics_test crontab)
if(CRONTAB_SANITIZE)
  set_property(TEST e2e_metrics_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-ScheduledMetricsTest.*")
endif()
