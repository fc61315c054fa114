# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(GTest REQUIRED)
if(CRONTAB_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
add_library(deps::hiredis ALIAS PkgConfig::HIREDIS)

# Debian's cpp-httplib is a compiled library; used by test servers only.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(deps::httplib ALIAS PkgConfig::HTTPLIB)

# libmicrohttpd: the operator listener (per-connection memory pools,
# connection limits in total and per address, event loops).
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
add_library(deps::microhttpd ALIAS PkgConfig::MICROHTTPD)
# libsystemd: sd_notify (readiness, watchdog, stopping) under a Type=notify unit.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(deps::systemd ALIAS PkgConfig::SYSTEMD)

# SOCI with its MySQL backend over MariaDB Connector/C. Debian ships no CMake
# package for it; its headers need Boost's and mysql.h from /usr/include/mariadb.
find_library(SOCI_CORE_LIB soci_core REQUIRED)
find_library(SOCI_MYSQL_LIB soci_mysql REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
add_library(deps::soci INTERFACE IMPORTED)
target_include_directories(deps::soci INTERFACE /usr/include/soci /usr/include/mariadb)
target_link_libraries(deps::soci INTERFACE ${SOCI_MYSQL_LIB} ${SOCI_CORE_LIB} PkgConfig::MARIADB ${CMAKE_DL_LIBS})

# yaml-cpp's imported target name differs between versions.
if(TARGET yaml-cpp::yaml-cpp)
  add_library(deps::yaml ALIAS yaml-cpp::yaml-cpp)
else()
  add_library(deps::yaml ALIAS yaml-cpp)
endif()
