# The ranking report when its database restarts at the report's hour.
crontab_test(e2e_job_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_fault_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_peers crontab_db crontab_mail_check
  FIXTURES smtp LABELS e2e peers TIMEOUT 300)
target_compile_definitions(e2e_job_fault_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_job_fault_test crontab)
if(CRONTAB_SANITIZE)
  # libfaketime and the sanitizer runtimes both interpose on the clock.
  set_property(TEST e2e_job_fault_test APPEND PROPERTY ENVIRONMENT
    "GTEST_FILTER=-ScheduledJobFaultTest.*")
endif()
