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

kavo_add_test(faults_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/workarea/workarea_test_support.cpp
  DEPENDS faults_installer faults_installer_large setup_double)

# The small disk and the lockable folder, prepared from Linux. The Windows
# side reaches them through Wine's Z: drive.
set(faults_fixture ${CMAKE_CURRENT_SOURCE_DIR}/faults_fixture.sh)
function(faults_surroundings fixture tmpfs lockable)
  add_test(NAME ${fixture}_setup COMMAND ${ARGN} sh ${faults_fixture} setup ${tmpfs} 4m ${lockable})
  add_test(NAME ${fixture}_cleanup COMMAND ${ARGN} sh ${faults_fixture} cleanup ${tmpfs} ${lockable})
  set_tests_properties(${fixture}_setup PROPERTIES FIXTURES_SETUP ${fixture} SKIP_RETURN_CODE 77)
  set_tests_properties(${fixture}_cleanup PROPERTIES FIXTURES_CLEANUP ${fixture} SKIP_RETURN_CODE 77)
  string(REPLACE "/" "\\" tmpfs_windows "Z:${tmpfs}")
  string(REPLACE "/" "\\" lockable_windows "Z:${lockable}")
  set(faults_environment "KAVO_FAULTS_TMPFS=${tmpfs_windows}"
      "KAVO_FAULTS_LOCKABLE=${lockable_windows}" PARENT_SCOPE)
endfunction()

faults_surroundings(faults_fixture ${CMAKE_BINARY_DIR}/faults_tmpfs ${CMAKE_BINARY_DIR}/faults_lockable)
set_tests_properties(faults_tests PROPERTIES FIXTURES_REQUIRED faults_fixture)
set_property(TEST faults_tests APPEND PROPERTY ENVIRONMENT ${faults_environment})

# The i686 session is a mount namespace of its own, which does not see a
# disk mounted outside it after its start: its fixture is made inside it,
# as the session's mapped root (a tmpfs may be mounted there; the immutable
# attribute may not be set, see ImmutableFolder in faults_test.cpp). The
# session sees only the build tree, so the script is run from a copy there.
if(KAVO_I686_BUILD_DIR AND KAVO_I686_SESSION_DIR)
  configure_file(${faults_fixture} ${CMAKE_CURRENT_BINARY_DIR}/faults_fixture.sh COPYONLY)
  set(faults_fixture ${CMAKE_CURRENT_BINARY_DIR}/faults_fixture.sh)
  faults_surroundings(faults_i686_fixture ${CMAKE_BINARY_DIR}/faults_tmpfs_i686
                      ${CMAKE_BINARY_DIR}/faults_lockable_i686
                      bash ${CMAKE_SOURCE_DIR}/tools/i686-session.sh exec ${KAVO_I686_SESSION_DIR})
  kavo_add_i686_tests(faults_tests ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.cpp Faults
                      ENVIRONMENT ${faults_environment} FIXTURES_REQUIRED faults_i686_fixture)
endif()
