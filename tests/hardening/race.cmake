# Race: a program of the same user tries to move the work directory away,
# or to turn a link above it elsewhere, while a run needs it
# (faults_installer_large's digest keeps the moment between setup.exe's
# writing and its start open).
kavo_add_test(race_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/race_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/workarea/workarea_test_support.cpp
  DEPENDS faults_installer faults_installer_large setup_double browser_recorder)
foreach(platform IN LISTS KAVO_I686_PLATFORMS)
  kavo_platform_test(${platform} race PROGRAM race_tests
                     EACH_TEST_OF ${CMAKE_CURRENT_LIST_DIR}/race_test.cpp)
endforeach()
