# The work directory's security against the token a run has: the installer
# runs under the debugging API, which shows the descriptor it hands to
# CreateDirectoryW (Wine keeps none on disk to read back).
kavo_add_test(elevation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_test.cpp
  LIBS kavo_create_directory_spy advapi32
  DEPENDS planting_installer setup_double)
