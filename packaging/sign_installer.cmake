# cmake -DSETTINGS=<file> -DFILE=<exe> -P sign_installer.cmake
# Authenticode-signs FILE in place (SHA-256) as SETTINGS (written by
# kavo_add_installer) says: the certificate CERT and the key KEY, a key file
# or a "pkcs11:" URI of a key on a token reached through PKCS11_MODULE
# (and PKCS11_ENGINE); the PIN or pass phrase in PIN_FILE; RFC 3161 time
# stamps from TIMESTAMP_URLS. Then verifies the new signature against CA
# (and the time stamp against TIMESTAMP_CA), or the system's roots.
# When either step fails, FILE is removed and the build fails: an unsigned
# or wrongly signed installer must not stay behind looking finished.
include(${SETTINGS})
set(signed ${FILE}.signed)
file(REMOVE ${signed})

function(give_up what output)
  file(REMOVE ${FILE} ${signed})
  # The reasons in a word where osslsigncode's own are obscure, then its
  # own; its whole report goes before them.
  set(reasons)
  if(output MATCHES "key values mismatch")
    list(APPEND reasons "the key does not belong to the certificate ${CERT}")
  endif()
  if(output MATCHES "Login to token failed|PIN")
    list(APPEND reasons "the token refused the login (is the PIN right?)")
  endif()
  if(output MATCHES "private key was not found")
    list(APPEND reasons "no such key on the token: ${KEY}")
  endif()
  # osslsigncode 2.9's words, then Debian 12's own 2.5's.
  if(TIMESTAMP_URLS AND output MATCHES "Connection refused|connect error|timed out|Failed to get timestamp|Unable to set unauthenticated attributes|Couldn't connect to server|RFC 3161 timestamping failed")
    string(REPLACE ";" " " urls "${TIMESTAMP_URLS}")
    list(APPEND reasons "no time stamp: the time-stamping server did not answer (${urls})")
  endif()
  foreach(pattern "Error: [^\n]+" "Verify error: [^\n]+" "Failed to read [^\n]+")
    string(REGEX MATCHALL "${pattern}" found "${output}")
    list(APPEND reasons ${found})
  endforeach()
  list(REMOVE_DUPLICATES reasons)
  string(REPLACE ";" "\n  " reasons "${reasons}")
  get_filename_component(name ${FILE} NAME)
  message(NOTICE "osslsigncode said:\n${output}")
  message(FATAL_ERROR "${what}; ${name} was removed.\n  ${reasons}")
endfunction()

set(command ${OSSLSIGNCODE} sign -h sha256 -n KavoOrvane -certs ${CERT})
if(DEFINED PKCS11_MODULE)
  if(DEFINED PKCS11_ENGINE)
    list(APPEND command -pkcs11engine ${PKCS11_ENGINE})
  endif()
  list(APPEND command -pkcs11module ${PKCS11_MODULE})
endif()
set(options)
if(DEFINED PIN_FILE)
  if(NOT EXISTS ${PIN_FILE})
    file(REMOVE ${FILE})
    message(FATAL_ERROR "Signing ${FILE}: the PIN file ${PIN_FILE} does not exist; "
                        "the file was removed")
  endif()
  list(APPEND options -readpass ${PIN_FILE})
endif()
foreach(url IN LISTS TIMESTAMP_URLS)
  list(APPEND options -ts ${url})
endforeach()
# The key quoted: a "pkcs11:" URI holds ';', which would split it otherwise.
execute_process(COMMAND ${command} -key "${KEY}" ${options} -in ${FILE} -out ${signed}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                INPUT_FILE /dev/null)
if(NOT result EQUAL 0 OR NOT EXISTS ${signed})
  give_up("Signing ${FILE} failed (osslsigncode exit ${result})" "${output}")
endif()

set(command ${OSSLSIGNCODE} verify -in ${signed})
if(DEFINED CA)
  list(APPEND command -CAfile ${CA})
endif()
if(DEFINED TIMESTAMP_CA)
  list(APPEND command -TSA-CAfile ${TIMESTAMP_CA})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output INPUT_FILE /dev/null)
if(NOT result EQUAL 0 OR NOT output MATCHES "\nSignature verification: ok")
  give_up("The new signature of ${FILE} does not verify" "${output}")
endif()
if(TIMESTAMP_URLS AND NOT output MATCHES "\nTimestamp Server Signature verification: ok")
  give_up("The signature of ${FILE} carries no valid time stamp" "${output}")
endif()
file(RENAME ${signed} ${FILE})
