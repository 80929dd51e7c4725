# Faults: the installer executable when its surroundings break (a full disk,
# unusable temporary folders, stale directories that cannot be removed, a
# setup program held open by another process, a run killed half-way).

set(faults_data ${CMAKE_CURRENT_BINARY_DIR}/faults)
set(faults_small_archive ${faults_data}/small.7z)
set(faults_large_archive ${faults_data}/large.7z)
add_custom_command(OUTPUT ${faults_small_archive}
  COMMAND ${CMAKE_COMMAND} -DOUT=${faults_small_archive} -DKIB=192
          -P ${CMAKE_CURRENT_SOURCE_DIR}/faults_archive.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/faults_archive.cmake
  VERBATIM)
# Large enough that its digest takes a while: the window between setup.exe
# being written and being started, which the held-open test must hit; and
# bigger than the small tmpfs.
add_custom_command(OUTPUT ${faults_large_archive}
  COMMAND ${CMAKE_COMMAND} -DOUT=${faults_large_archive} -DKIB=32768
          -P ${CMAKE_CURRENT_SOURCE_DIR}/faults_archive.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/faults_archive.cmake
  VERBATIM)
add_custom_target(faults_archives DEPENDS ${faults_small_archive} ${faults_large_archive})

set(faults_common OBJECTS kavo_installer_objects SETUP $<TARGET_FILE:setup_double>
    EXTRA_RC ${CMAKE_SOURCE_DIR}/resources/installer.rc DEPENDS setup_double faults_archives)
kavo_add_installer(faults_installer ARCHIVE ${faults_small_archive} ${faults_common})
kavo_add_installer(faults_installer_large ARCHIVE ${faults_large_archive} ${faults_common})

# The i686 tree stops here: its programs are run by the x86_64 tree's tests.
if(NOT KAVO_BUILD_TESTS)
  return()
endif()

add_executable(faults_tests ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.cpp
               ${CMAKE_SOURCE_DIR}/tests/workarea/workarea_test_support.cpp)
target_link_libraries(faults_tests PRIVATE kavo_test_support gtest_main)
add_dependencies(faults_tests faults_installer faults_installer_large setup_double)

# The small disk and the lockable folder, prepared from Linux where each
# platform's Wine sees them (inside the runtime session for Wine 10, whose
# mount namespace does not see a disk mounted outside after its start), one
# pair per platform. The Windows side reaches them through Wine's Z: drive.
# On the shipped build, one CTest test per test of the source.
set(faults_fixture ${CMAKE_CURRENT_SOURCE_DIR}/faults_fixture.sh)
foreach(platform IN LISTS KAVO_X86_64_PLATFORMS KAVO_I686_PLATFORMS)
  set(faults_tmpfs ${CMAKE_BINARY_DIR}/faults/${platform}/tmpfs)
  set(faults_lockable ${CMAKE_BINARY_DIR}/faults/${platform}/lockable)
  kavo_platform_test(${platform} faults_fixture_setup
    COMMAND sh ${faults_fixture} setup ${faults_tmpfs} 4m ${faults_lockable}
    PROPERTIES FIXTURES_SETUP faults_surroundings_${platform})
  kavo_platform_test(${platform} faults_fixture_cleanup
    COMMAND sh ${faults_fixture} cleanup ${faults_tmpfs} ${faults_lockable}
    PROPERTIES FIXTURES_CLEANUP faults_surroundings_${platform})
  string(REPLACE "/" "\\" faults_tmpfs_windows "Z:${faults_tmpfs}")
  string(REPLACE "/" "\\" faults_lockable_windows "Z:${faults_lockable}")
  set(each)
  if(platform IN_LIST KAVO_I686_PLATFORMS)
    set(each EACH_TEST_OF ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.cpp)
  endif()
  kavo_platform_test(${platform} faults_tests PROGRAM faults_tests ${each}
    ENVIRONMENT "KAVO_FAULTS_TMPFS=${faults_tmpfs_windows}"
                "KAVO_FAULTS_LOCKABLE=${faults_lockable_windows}"
    PROPERTIES FIXTURES_REQUIRED faults_surroundings_${platform})
endforeach()
