# gw_add_gtest(NAME SOURCES... LIBS ...): one GoogleTest executable.
# On Linux every test case becomes a ctest test; a Windows executable runs as one
# ctest test under the cross-compiling emulator (Wine), since each Wine start costs
# about a second.
if(GW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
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
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
