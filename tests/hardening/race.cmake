# Race: a program of the same user tries to move the work directory away
# while a run needs it (faults_installer_large's digest keeps the moment
# between setup.exe's writing and its start open).
kavo_add_test(race_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/race_test.cpp
  DEPENDS faults_installer faults_installer_large setup_double)
