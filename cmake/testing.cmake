# GoogleTest for both builds, and the one function that registers a test executable.
if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

if(CMAKE_CROSSCOMPILING)
  # One wineserver is kept alive for the whole ctest run and stopped at its end.
  add_test(NAME wine_prefix_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix start)
  add_test(NAME wine_prefix_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix stop)
  set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine
    ENVIRONMENT "KEST_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine
    ENVIRONMENT "KEST_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
endif()

# kest_add_test(NAME SOURCES files... [LIBS libs...] [TIMEOUT seconds])
# One executable, registered as one test (under Wine in the Windows build).
function(kest_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kest_core GTest::gtest_main ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine
      ENVIRONMENT "KEST_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endfunction()
