add_library(crontab_e2e_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_link_libraries(crontab_e2e_process PUBLIC crontab_flags)

crontab_test(e2e_signals_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
  LIBS crontab_e2e_process LABELS e2e)
target_compile_definitions(e2e_signals_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_signals_test crontab)

crontab_test(e2e_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_peers crontab_db crontab_mail_check
  FIXTURES mariadb redis smtp LABELS e2e peers TIMEOUT 600)
target_compile_definitions(e2e_service_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_service_test crontab)
if(CRONTAB_SANITIZE)
  # libfaketime and the sanitizer runtimes both interpose on the clock and can
  # deadlock at start-up: the cases that move the clock run in the plain build.
  set_property(TEST e2e_service_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-ScheduledServiceTest.*")
endif()

crontab_test(e2e_gift_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gift_test.cpp
  LIBS crontab_e2e_process crontab_fake_apollo crontab_fake_vadi crontab_peers crontab_db crontab_models
    crontab_mail_check
  FIXTURES mariadb redis smtp LABELS e2e peers TIMEOUT 300)
target_compile_definitions(e2e_gift_test PRIVATE CRONTAB_BINARY="$<TARGET_FILE:crontab>")
add_dependencies(e2e_gift_test crontab)
if(CRONTAB_SANITIZE)
  set_property(TEST e2e_gift_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-ScheduledGiftTest.*")
endif()
