# cmake -DSETTINGS=<file> -DFILE=<exe> -P sign_installer.cmake
# cmake -DSETTINGS=<file> -DPACKED=<exe> -DOUT=<copy> [-DSIGN_UNSIGNED=ON] -P sign_installer.cmake
# SETTINGS (written by kavo_add_installer) says how a release is signed:
# the certificate CERT and the key KEY, a key file or a "pkcs11:" URI of a
# key on a token reached through PKCS11_MODULE (and PKCS11_ENGINE); the PIN
# or pass phrase in PIN_FILE; RFC 3161 time stamps from TIMESTAMP_URLS. A
# signature is valid when it verifies against CA (the system's roots
# without it) and, with TIMESTAMP_URLS, carries a time stamp that verifies
# against TIMESTAMP_CA.
#
# FILE: the installer, Authenticode-signed in place (SHA-256), then
# verified. When either step fails, FILE is removed and the build fails:
# an unsigned or wrongly signed installer must not stay behind looking
# finished.
#
# PACKED: a program about to be packed into the installer (the setup
# program). Copied to OUT when its own signature is valid; otherwise the
# build fails naming it, or with SIGN_UNSIGNED it is signed into OUT as the
# installer is, and verified. OUT exists only when it holds a valid one.
include(${SETTINGS})
if(DEFINED PACKED)
  set(result_file ${OUT})
  set(removed "")
  file(REMOVE ${OUT})
  get_filename_component(out_dir ${OUT} DIRECTORY)
  file(MAKE_DIRECTORY ${out_dir})
else()
  set(result_file ${FILE})
  get_filename_component(file_name ${FILE} NAME)
  set(removed "; ${file_name} was removed.")
endif()
set(signed ${result_file}.signed)
file(REMOVE ${signed})

function(give_up what output)
  file(REMOVE ${result_file} ${signed})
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
  if(output MATCHES "No signature found")
    list(APPEND reasons "it carries no signature")
  endif()
  foreach(pattern "Error: [^\n]+" "Verify error: [^\n]+" "Failed to read [^\n]+")
    string(REGEX MATCHALL "${pattern}" found "${output}")
    list(APPEND reasons ${found})
  endforeach()
  list(REMOVE_DUPLICATES reasons)
  string(REPLACE ";" "\n  " reasons "${reasons}")
  if(NOT output STREQUAL "")
    message(NOTICE "osslsigncode said:\n${output}")
  endif()
  message(FATAL_ERROR "${what}${removed}\n  ${reasons}")
endfunction()

# Sets <problem> in the caller to what is wrong with <exe>'s signature (empty
# when it is valid) and <output> to osslsigncode's report.
function(check_signature exe problem output)
  set(command ${OSSLSIGNCODE} verify -in ${exe})
  if(DEFINED CA)
    list(APPEND command -CAfile ${CA})
  endif()
  if(DEFINED TIMESTAMP_CA)
    list(APPEND command -TSA-CAfile ${TIMESTAMP_CA})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE report
                  ERROR_VARIABLE report INPUT_FILE /dev/null)
  set(what "")
  if(NOT result EQUAL 0 OR NOT report MATCHES "\nSignature verification: ok")
    set(what "does not verify")
  elseif(TIMESTAMP_URLS AND NOT report MATCHES "\nTimestamp Server Signature verification: ok")
    set(what "carries no valid time stamp")
  endif()
  set(${problem} "${what}" PARENT_SCOPE)
  set(${output} "${report}" PARENT_SCOPE)
endfunction()

# Signs <in> into ${signed}, verifies it and renames it to ${result_file};
# <name> says what is signed in the messages.
function(sign_and_verify in name)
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
      give_up("Signing ${name}: the PIN file ${PIN_FILE} does not exist" "")
    endif()
    list(APPEND options -readpass ${PIN_FILE})
  endif()
  foreach(url IN LISTS TIMESTAMP_URLS)
    list(APPEND options -ts ${url})
  endforeach()
  # The key quoted: a "pkcs11:" URI holds ';', which would split it otherwise.
  execute_process(COMMAND ${command} -key "${KEY}" ${options} -in ${in} -out ${signed}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                  INPUT_FILE /dev/null)
  if(NOT result EQUAL 0 OR NOT EXISTS ${signed})
    give_up("Signing ${name} failed (osslsigncode exit ${result})" "${output}")
  endif()
  check_signature(${signed} problem output)
  if(problem)
    give_up("The new signature of ${name} ${problem}" "${output}")
  endif()
  file(RENAME ${signed} ${result_file})
endfunction()

if(NOT DEFINED PACKED)
  sign_and_verify(${FILE} ${FILE})
  return()
endif()

check_signature(${PACKED} problem output)
if(NOT problem)
  file(COPY_FILE ${PACKED} ${OUT})
elseif(NOT SIGN_UNSIGNED)
  string(CONCAT what "The setup program ${PACKED} is not packed into a signed installer: "
         "its signature ${problem}. Sign it with a certificate that chains to the release's "
         "roots, or give kavo_add_installer SIGN_SETUP to have the release key sign it.")
  give_up("${what}" "${output}")
else()
  message(STATUS "The signature of the setup program ${PACKED} ${problem}; signing a copy "
                 "with the release key")
  sign_and_verify(${PACKED} "the setup program ${PACKED} (a copy)")
endif()
