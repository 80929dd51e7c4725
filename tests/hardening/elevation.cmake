# The work directory's security against the token a run has: the installer
# runs under the directory spy (the debugging API), which shows the
# descriptor it hands over with the directory (Wine keeps none on disk).
kavo_add_test(elevation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_test.cpp
  LIBS kavo_directory_spy advapi32
  DEPENDS installer_typical setup_double directory_spy)
foreach(platform IN LISTS KAVO_I686_PLATFORMS)
  kavo_platform_test(${platform} elevation PROGRAM elevation_tests
                     EACH_TEST_OF ${CMAKE_CURRENT_LIST_DIR}/elevation_test.cpp)
endforeach()
