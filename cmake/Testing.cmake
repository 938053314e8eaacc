# gw_add_gtest(NAME SOURCES... LIBS ...): one GoogleTest executable.
# On Linux every test case becomes a ctest test; a Windows executable runs as one
# ctest test under the cross-compiling emulator (Wine), since each Wine start costs
# about a second.
if(GW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Windows executables built here run under Wine with a prefix of their own inside the
# build folder. The runner script starts a wineserver detached from the caller's
# output, so that ctest, which waits for the end of a test's output, does not wait for
# the server and Wine's service processes; the program's own output is passed through.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(GW_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_program(GW_WINE64 NAMES wine64 NO_CMAKE_FIND_ROOT_PATH)
  find_program(GW_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_program(GW_WINESERVER NAMES wineserver NO_CMAKE_FIND_ROOT_PATH)
  if(GW_WINE64 AND GW_WINESERVER)
    set(GW_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
    set(GW_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${GW_WINE_RUN} @ONLY)
    file(CHMOD ${GW_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_WINE_RUN})
  else()
    message(WARNING "wine64 not found: the Windows tests cannot run here")
  endif()
endif()

if(GW_BUILD_TESTS AND GW_WINE_RUN)
  # Creating a prefix takes several seconds; do it once before any Windows test.
  add_test(NAME wine-prefix COMMAND ${GW_WINE_RUN} wineboot.exe --init)
  set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
endif()

function(gw_add_gtest name)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(GT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${GT_SOURCES})
  target_link_libraries(${name} PRIVATE ${GT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    if(GW_WINE_RUN)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
