# Shared compile settings and the helpers every package uses.

add_library(crontab_flags INTERFACE)
target_include_directories(crontab_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(crontab_flags INTERFACE -Wall -Wextra -Wpedantic)
if(CRONTAB_WERROR)
  target_compile_options(crontab_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(crontab_flags INTERFACE -Wthread-safety)
endif()
# gcc 12 at -O3 reports a false overlap (-Wrestrict) inside libstdc++ for
# std::string concatenations (gcc bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(crontab_flags INTERFACE -Wno-restrict)
endif()
target_link_libraries(crontab_flags INTERFACE Threads::Threads)

if(CRONTAB_SANITIZE STREQUAL "asan")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(CRONTAB_SANITIZE STREQUAL "tsan")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(_san)
  add_compile_options(${_san} -O1)
  add_link_options(${_san})
endif()

# Everything the ThreadSanitizer run needs (tests labelled "tsan").
add_custom_target(tsan_tests)

# crontab_library(NAME SOURCES... [LIBS ...]) : one static library per package.
function(crontab_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC crontab_flags ${A_LIBS})
endfunction()

# crontab_test(NAME SOURCES... [LIBS ...] [LABELS ...] [FIXTURES ...] [TIMEOUT s])
# Registers a GoogleTest binary with CTest. Label "tsan" marks tests that the
# ThreadSanitizer build runs; "peers" marks tests that need the real servers
# of testing/peers. FIXTURES names the CTest fixtures that start those servers
# (mariadb, redis, smtp). TIMEOUT defaults to 300 s; sanitizer builds run
# about three times slower and get three times the limit.
function(crontab_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE crontab_flags ${A_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(CRONTAB_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "CRONTAB_SOURCE_DIR=${PROJECT_SOURCE_DIR};CRONTAB_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    if("tsan" IN_LIST A_LABELS)
      add_dependencies(tsan_tests ${name})
    endif()
  endif()
  if(A_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
endfunction()

# crontab_include_pieces(): for folders whose pieces are added independently
# (bench, fuzz, testing, tests/e2e): includes every *.cmake fragment of the
# calling folder and adds every subfolder that has a CMakeLists.txt.
macro(crontab_include_pieces)
  file(GLOB _fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_f IN LISTS _fragments)
    include(${_f})
  endforeach()
  file(GLOB _subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_d IN LISTS _subdirs)
    if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
