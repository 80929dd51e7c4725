# Edges: the installer executable where its surroundings or its package go
# to the limits of what it accepts (the longest work directory in any
# script, payload resources with numbers for names, the guard's name taken by
# another kind of object, the browser reachable only through automation).

set(edges_setup $<TARGET_FILE:setup_double>)
set(edges_own_rc ${CMAKE_SOURCE_DIR}/resources/installer.rc)
# Any bytes serve as the archive: setup_double does not read it. Written at
# configure time, so that its digest can go into a hand-written .rc.
set(edges_rc ${CMAKE_CURRENT_BINARY_DIR}/edges)
set(edges_archive ${edges_rc}/archive.bin)
file(CONFIGURE OUTPUT ${edges_archive} CONTENT "KavoOrvane edge tests: archive stand-in\n")
file(MD5 ${edges_archive} edges_digest)
string(TOLOWER ${edges_digest} edges_digest)

# An archive named with nine units ("ORVANE.7Z"), as long as "setup.exe":
# the work directory may then be as long as the payload layout allows.
file(CONFIGURE OUTPUT ${edges_rc}/short_archive_name.rc CONTENT
     "LANGUAGE 9, 1\nORVANE.7Z B7 \"${edges_archive}\"\n\
STRINGTABLE\nBEGIN\n  130 \"${edges_digest}\"\nEND\n" @ONLY)
kavo_add_installer(edges_short_names OBJECTS kavo_installer_objects SETUP ${edges_setup}
                   EXTRA_RC ${edges_own_rc} ${edges_rc}/short_archive_name.rc
                   PAYLOAD_IN_EXTRA_RC DEPENDS setup_double)

# One payload resource of each type declared with a number instead of a
# name, beside a package that would otherwise install.
foreach(type B7 BL BN)
  file(CONFIGURE OUTPUT ${edges_rc}/numbered_${type}.rc CONTENT
       "LANGUAGE 9, 1\n1 ${type} \"${edges_archive}\"\n" @ONLY)
endforeach()
set(edges_common OBJECTS kavo_installer_objects ARCHIVE ${edges_archive} SETUP ${edges_setup}
    DEPENDS setup_double)
kavo_add_installer(edges_numbered_b7 ${edges_common}
                   EXTRA_RC ${edges_own_rc} ${edges_rc}/numbered_B7.rc)
# The cabinet numbered, a plain setup program that would do.
kavo_add_installer(edges_numbered_bl ${edges_common} SETUP_STORED
                   EXTRA_RC ${edges_own_rc} ${edges_rc}/numbered_BL.rc)
kavo_add_installer(edges_numbered_bn OBJECTS kavo_installer_objects ARCHIVE ${edges_archive}
                   EXTRA_RC ${edges_own_rc} ${edges_rc}/numbered_BN.rc PAYLOAD_IN_EXTRA_RC)
# The typical package, and one whose archive fails its digest.
kavo_add_installer(edges_installer ${edges_common} EXTRA_RC ${edges_own_rc})
kavo_add_installer(edges_installer_corrupt ${edges_common}
                   DIGEST 00000000000000000000000000000000 EXTRA_RC ${edges_own_rc})

# The i686 tree stops here: its programs are run by the x86_64 tree's tests.
if(NOT KAVO_BUILD_TESTS)
  return()
endif()

kavo_add_test(edges_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/edges_test.cpp
  LIBS advapi32 shell32 user32
  DEPENDS edges_short_names edges_numbered_b7 edges_numbered_bl edges_numbered_bn
          edges_installer edges_installer_corrupt setup_double window_answerer
          browser_automation)
foreach(platform IN LISTS KAVO_I686_PLATFORMS)
  kavo_platform_test(${platform} edges PROGRAM edges_tests
                     EACH_TEST_OF ${CMAKE_CURRENT_LIST_DIR}/edges_test.cpp)
endforeach()
