# Signing: a throw-away self-signed code-signing certificate, made with
# openssl when the build tree is new, signs one installer; its unsigned twin
# is built from the same inputs for comparison.
find_program(KAVO_OPENSSL openssl REQUIRED)
set(signing_dir ${CMAKE_CURRENT_BINARY_DIR}/signing)
set(signing_cert ${signing_dir}/cert.pem)
set(signing_key ${signing_dir}/key.pem)
add_custom_command(OUTPUT ${signing_cert} ${signing_key}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${signing_dir}
  COMMAND ${KAVO_OPENSSL} genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048
          -out ${signing_key}
  COMMAND ${KAVO_OPENSSL} req -x509 -key ${signing_key} -days 3650
          -subj "/CN=KavoOrvane Test Signing" -addext extendedKeyUsage=codeSigning
          -out ${signing_cert}
  COMMENT "Making a throw-away code-signing certificate"
  VERBATIM)
add_custom_target(signing_test_certificate DEPENDS ${signing_cert} ${signing_key})

# A signed installer packs only a signed setup program: the same one, signed
# before, goes into both, so that their resources are the same.
find_program(KAVO_OSSLSIGNCODE osslsigncode REQUIRED)
set(signing_setup ${signing_dir}/setup_double_signed.exe)
add_custom_command(OUTPUT ${signing_setup}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${signing_setup}
  COMMAND ${KAVO_OSSLSIGNCODE} sign -h sha256 -certs ${signing_cert} -key ${signing_key}
          -in $<TARGET_FILE:setup_double> -out ${signing_setup}
  DEPENDS setup_double ${signing_cert} ${signing_key}
  COMMENT "Signing the setup double for the signed installer"
  VERBATIM)
add_custom_target(signing_test_setup DEPENDS ${signing_setup})

# Any file serves as the archive: setup_double does not read it.
set(signing_archive ${CMAKE_CURRENT_LIST_DIR}/plain_loader.cpp)
kavo_add_installer(signing_installer OBJECTS kavo_installer_objects
                   ARCHIVE ${signing_archive} SETUP ${signing_setup}
                   SIGN_CERT ${signing_cert} SIGN_KEY ${signing_key} SIGN_CA ${signing_cert}
                   DEPENDS signing_test_setup signing_test_certificate)
kavo_add_installer(signing_installer_unsigned OBJECTS kavo_installer_objects
                   ARCHIVE ${signing_archive} SETUP ${signing_setup}
                   DEPENDS signing_test_setup)

# The signature, checked on the Linux side where osslsigncode runs.
kavo_platform_test(linux signing_verifies
  COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${KAVO_OSSLSIGNCODE} -DCA=${signing_cert}
          -DSIGNED=$<TARGET_FILE:signing_installer>
          -DUNSIGNED=$<TARGET_FILE:signing_installer_unsigned>
          -P ${CMAKE_CURRENT_LIST_DIR}/signing_verify.cmake)

# The signed installer under Wine: same resources, still installs.
kavo_add_test(signing_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signing_test.cpp
  DEPENDS signing_installer signing_installer_unsigned setup_double)

# A release build signed with a key file and with a key on a SoftHSM token,
# time-stamped by a server on 127.0.0.1, and the signatures that must fail
# the build (see signing_release.sh).
find_program(KAVO_PYTHON3 python3 REQUIRED)
find_program(KAVO_SOFTHSM2_UTIL softhsm2-util REQUIRED)
kavo_platform_test(linux signing_release_build
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signing_release.sh ${CMAKE_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/signing_release
  TIMEOUT 600)
