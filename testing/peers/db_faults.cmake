# Databases that misbehave (db_faults.h): a MariaDB server of a test's own, to
# freeze, and a black-holed loopback port. For tests only.
crontab_library(crontab_db_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_faults.cpp
  LIBS crontab_peers)
target_compile_definitions(crontab_db_faults
  PRIVATE CRONTAB_MARIADB_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/mariadb.sh")
