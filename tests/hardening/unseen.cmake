# Unseen: a damaged download where nobody sees the process's windows (a
# window station without WSF_VISIBLE) or from an elevated run, and the
# guard's name against a run that is not SYSTEM. The installers are the
# edge tests' (edges.cmake), built by both trees.
kavo_add_test(unseen_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unseen_test.cpp
  LIBS advapi32 shell32 user32
  DEPENDS edges_installer edges_installer_corrupt setup_double browser_recorder window_answerer)
foreach(platform IN LISTS KAVO_I686_PLATFORMS)
  kavo_platform_test(${platform} unseen PROGRAM unseen_tests
                     EACH_TEST_OF ${CMAKE_CURRENT_LIST_DIR}/unseen_test.cpp)
endforeach()
