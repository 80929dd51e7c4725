# Assembling an installer: an executable (or a resource-only module for
# tests) that carries the payload as resources.
#
#   kavo_add_installer(<target>
#       OBJECTS <object library>      objects with the entry point (wWinMain)
#       ARCHIVE <file>                -> "B7" "ORVANE.PACKED.7Z", string 130 = its MD5
#       [SETUP <file>]                the setup program; compressed with
#                                     `gcab -c -z` into "BL" "SETUP.EX_" ...
#       [SETUP_STORED]                ... or stored uncompressed as "BN" "SETUP.EXE"
#       [SETUP_NAME <name>]           resource name of the setup program instead
#                                     (must begin with "setup")
#       [SETUP_PATCH <file>]          -> "B7" "SETUP.PATCH", a patch for the
#                                     installed setup program
#       [SETUP_PATCH_NAME <name>]     its resource name instead (begins with "setup")
#       [DIGEST <text>]               string 130 instead of the archive's MD5:
#                                     only for packages that must fail their
#                                     own check (the demo, tests)
#       [EXTRA_RC <rc files>...]      compiled into the same executable; the
#                                     folder of each is on windres' include path
#       [PAYLOAD_IN_EXTRA_RC]         the EXTRA_RC brings the archive or the
#                                     setup program by hand (see below)
#       [SIGN_CERT <pem> SIGN_KEY <pem | pkcs11: URI>]
#                                     Authenticode-signs the linked executable
#                                     in place (osslsigncode, SHA-256) and
#                                     verifies the signature in the same step;
#                                     a signing or a verification that fails
#                                     removes the file and fails the build. A
#                                     generated certificate or key needs its
#                                     target in DEPENDS. With signing:
#       [SIGN_PKCS11_MODULE <.so>]    the token's PKCS#11 module: SIGN_KEY is
#                                     then a "pkcs11:" URI of a key on the token
#       [SIGN_PKCS11_ENGINE <.so>]    OpenSSL's PKCS#11 engine, if not the default
#       [SIGN_PIN_FILE <file>]        the token's PIN (or the key file's pass
#                                     phrase), read at signing time
#       [SIGN_TIMESTAMP_URL <url>...] RFC 3161 time-stamping servers, tried in
#                                     turn; the signature must carry a time stamp
#       [SIGN_CA <pem>]               roots the signature must chain to
#                                     (default: osslsigncode's, the system's)
#       [SIGN_TIMESTAMP_CA <pem>]     roots of the time-stamping authority
#                                     (default: the system's)
#       [SIGN_SETUP]                  a setup program whose signature does not
#                                     verify is signed with the release key
#                                     and time stamps instead of failing the
#                                     build (see below)
#       [LIBS <libraries>...]         linked as well
#       [DEPENDS <targets>...])       built first (for generated inputs)
#   The executable is a GUI-subsystem program linked with -municode,
#   --gc-sections and -s.
#
#   kavo_add_payload_module(<target> [ARCHIVE <file>] [SETUP <file>] ...)
#       The same payload (every argument optional, no OBJECTS/LIBS) in a
#       resource-only <target>.dll, for loading with LoadLibraryW.
#
# An installer needs ARCHIVE and one of SETUP and SETUP_PATCH; the
# configuration fails otherwise, whatever else is given. Only a call that
# says PAYLOAD_IN_EXTRA_RC (layouts made by hand for tests: its EXTRA_RC
# brings the missing resources, or leaves them out on purpose) may omit them.
#
# A signed installer packs only a signed setup program: before SETUP is
# packed (stored or in the cabinet), its Authenticode signature must verify
# against SIGN_CA, and against SIGN_TIMESTAMP_CA for a time stamp when
# SIGN_TIMESTAMP_URL is given. An unsigned or badly signed one fails the
# build naming it; with SIGN_SETUP a copy of it is signed with the release
# key and time stamps, verified the same way and packed (the given file
# stays as it is). The setup program that a patch (SETUP_PATCH) builds is
# the installed setup's business. PAYLOAD_IN_EXTRA_RC is refused when
# signing: what an .rc brings by hand cannot be checked.
# Files may be build outputs: generator expressions are accepted (a whole
# $<TARGET_FILE:tgt> also makes tgt a dependency; other generated files need
# DEPENDS or a custom command OUTPUT of the same folder), and relative paths
# are taken from the current source folder. The archive's MD5 is computed at build time, after
# the archive exists, and again whenever it changes. windres upper-cases the
# resource names. All payload resources are in language 1033.
#
# The same inputs give the same bytes: the PE time stamp of every program
# linked after this file is included, the time of setup.exe in the cabinet
# and the times in the demo's archive are all SOURCE_DATE_EPOCH as it was
# when the build tree was configured, or 2026-01-01 00:00:00 UTC without it
# (KAVO_SOURCE_DATE_EPOCH). Signed files differ by their signature only:
# `osslsigncode remove-signature` gives back the unsigned bytes.

set(KAVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(_kavo_sign_keywords
    SIGN_CERT SIGN_KEY SIGN_PKCS11_MODULE SIGN_PKCS11_ENGINE SIGN_PIN_FILE SIGN_CA SIGN_TIMESTAMP_CA)
find_program(KAVO_GCAB gcab)
find_program(KAVO_OSSLSIGNCODE osslsigncode)

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(KAVO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(KAVO_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01 00:00:00 UTC
endif()
# A cabinet stores DOS times, which begin in 1980; a PE header holds 32 bits.
if(NOT KAVO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$" OR KAVO_SOURCE_DATE_EPOCH LESS 315532800
   OR KAVO_SOURCE_DATE_EPOCH GREATER 4294967295)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH='${KAVO_SOURCE_DATE_EPOCH}': give seconds since "
                      "1970 of a time from 1980-01-01 to 2106")
endif()
# Rewritten only when the time changes: the steps that store it depend on it.
set(KAVO_SOURCE_DATE_EPOCH_FILE ${CMAKE_BINARY_DIR}/kavo_source_date_epoch.txt)
file(CONFIGURE OUTPUT ${KAVO_SOURCE_DATE_EPOCH_FILE} CONTENT "${KAVO_SOURCE_DATE_EPOCH}\n")
# ld writes SOURCE_DATE_EPOCH, when its environment has it, as the PE time
# stamp instead of the time of linking.
foreach(lang C CXX)
  if(NOT "${CMAKE_${lang}_LINKER_LAUNCHER}" MATCHES "SOURCE_DATE_EPOCH=")
    set(CMAKE_${lang}_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env
        SOURCE_DATE_EPOCH=${KAVO_SOURCE_DATE_EPOCH} ${CMAKE_${lang}_LINKER_LAUNCHER})
  endif()
endforeach()

# Also records a target named by $<TARGET_FILE:...> in _kavo_input_targets
# (of the caller), so that it is built before the payload.
function(_kavo_absolute_input out path)
  if(path MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
    set(_kavo_input_targets ${_kavo_input_targets} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endif()
  if(path MATCHES "^\\$<" OR IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_CURRENT_SOURCE_DIR}/${path}" PARENT_SCOPE)
  endif()
endfunction()

function(_kavo_check_setup_name name)
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^setup")
    message(FATAL_ERROR "Payload resource name ${name} must begin with \"setup\"")
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9._]+$")
    message(FATAL_ERROR "Payload resource name ${name}: use letters, digits, '.' and '_'")
  endif()
endfunction()

# Writes the rules for <target>'s payload; <out_rc> receives the .rc to
# compile into it. With SIGNING_SETTINGS (a signed installer's settings),
# the setup program is packed only once its signature verifies, or, with
# SIGN_SETUP, once it is signed with the release key.
function(_kavo_payload_rules target out_rc)
  cmake_parse_arguments(P "SETUP_STORED;SIGN_SETUP"
    "ARCHIVE;SETUP;SETUP_NAME;SETUP_PATCH;SETUP_PATCH_NAME;DIGEST;SIGNING_SETTINGS" "DEPENDS" ${ARGN})
  set(_kavo_input_targets)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.payload)
  set(rc ${dir}/payload.rc)
  set(inputs ${KAVO_PACKAGING_DIR}/write_payload_rc.cmake)
  set(args -DOUT=${rc})

  if(P_ARCHIVE)
    _kavo_absolute_input(archive "${P_ARCHIVE}")
    list(APPEND P_DEPENDS ${_kavo_input_targets})
    list(APPEND inputs "${archive}")
    list(APPEND args "-DARCHIVE=${archive}")
  endif()
  if(DEFINED P_DIGEST)
    list(APPEND args "-DDIGEST=${P_DIGEST}")
  endif()

  if(P_SETUP)
    _kavo_absolute_input(setup "${P_SETUP}")
    list(APPEND P_DEPENDS ${_kavo_input_targets})
    if(P_SIGNING_SETTINGS)
      # A copy is packed, so that signing never changes the caller's file.
      set(checked ${dir}/checked/setup.exe)
      set(sign_setup)
      if(P_SIGN_SETUP)
        set(sign_setup -DSIGN_UNSIGNED=ON)
      endif()
      add_custom_command(OUTPUT ${checked}
        COMMAND ${CMAKE_COMMAND} -DSETTINGS=${P_SIGNING_SETTINGS} "-DPACKED=${setup}"
                -DOUT=${checked} ${sign_setup} -P ${KAVO_PACKAGING_DIR}/sign_installer.cmake
        DEPENDS "${setup}" ${P_DEPENDS} ${P_SIGNING_SETTINGS}
                ${KAVO_PACKAGING_DIR}/sign_installer.cmake
        COMMENT "Checking the signature of the setup program of ${target}"
        VERBATIM)
      set(setup ${checked})
    endif()
    if(P_SETUP_STORED)
      set(type BN)
      set(name SETUP.EXE)
      set(file "${setup}")
    else()
      set(type BL)
      set(name SETUP.EX_)
      set(file ${dir}/SETUP.EX_)
      if(NOT KAVO_GCAB)
        message(FATAL_ERROR "gcab is needed to compress the setup program (apt-get install gcab)")
      endif()
      # The cabinet holds one file named setup.exe, MSZIP-compressed.
      add_custom_command(OUTPUT ${file}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/cabinet
        COMMAND ${CMAKE_COMMAND} -E copy "${setup}" ${dir}/cabinet/setup.exe
        # The cabinet stores the file's time: a fixed one, so that the same
        # setup program gives the same cabinet.
        COMMAND touch -d @${KAVO_SOURCE_DATE_EPOCH} ${dir}/cabinet/setup.exe
        COMMAND ${KAVO_GCAB} -c -z -n ${file} ${dir}/cabinet/setup.exe
        DEPENDS "${setup}" ${P_DEPENDS} ${KAVO_SOURCE_DATE_EPOCH_FILE}
        COMMENT "Compressing the setup program of ${target}"
        VERBATIM)
    endif()
    if(P_SETUP_NAME)
      _kavo_check_setup_name(${P_SETUP_NAME})
      set(name ${P_SETUP_NAME})
    endif()
    list(APPEND inputs "${file}")
    list(APPEND args "-DSETUP=${file}" -DSETUP_TYPE=${type} -DSETUP_NAME=${name})
  elseif(P_SETUP_STORED OR P_SETUP_NAME)
    message(FATAL_ERROR "${target}: SETUP_STORED and SETUP_NAME need SETUP")
  endif()

  if(P_SETUP_PATCH)
    _kavo_absolute_input(patch "${P_SETUP_PATCH}")
    list(APPEND P_DEPENDS ${_kavo_input_targets})
    set(patch_name SETUP.PATCH)
    if(P_SETUP_PATCH_NAME)
      _kavo_check_setup_name(${P_SETUP_PATCH_NAME})
      set(patch_name ${P_SETUP_PATCH_NAME})
    endif()
    list(APPEND inputs "${patch}")
    list(APPEND args "-DPATCH=${patch}" -DPATCH_NAME=${patch_name})
  endif()

  if(NOT P_ARCHIVE AND NOT P_SETUP AND NOT P_SETUP_PATCH)
    set(${out_rc} "" PARENT_SCOPE)  # only the caller's own .rc files
    return()
  endif()
  add_custom_command(OUTPUT ${rc}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${KAVO_PACKAGING_DIR}/write_payload_rc.cmake
    DEPENDS ${inputs} ${P_DEPENDS}
    COMMENT "Writing the payload resources of ${target}"
    VERBATIM)
  set(${out_rc} ${rc} PARENT_SCOPE)
endfunction()

function(_kavo_add_extra_rc target)
  foreach(extra IN LISTS ARGN)
    _kavo_absolute_input(path "${extra}")
    get_filename_component(folder "${path}" DIRECTORY)
    target_sources(${target} PRIVATE "${path}")
    # Files named in the .rc (icons, manifests) are found next to it.
    target_include_directories(${target} PRIVATE "${folder}")
  endforeach()
endfunction()

function(kavo_add_installer target)
  # PARSE_ARGV keeps a "pkcs11:" URI whole: its attributes are separated by ';'.
  cmake_parse_arguments(PARSE_ARGV 1 I "SETUP_STORED;PAYLOAD_IN_EXTRA_RC;SIGN_SETUP"
    "OBJECTS;ARCHIVE;SETUP;SETUP_NAME;SETUP_PATCH;SETUP_PATCH_NAME;DIGEST;${_kavo_sign_keywords}"
    "EXTRA_RC;LIBS;DEPENDS;SIGN_TIMESTAMP_URL")
  if(I_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kavo_add_installer(${target}): unknown arguments ${I_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT I_OBJECTS)
    message(FATAL_ERROR "kavo_add_installer(${target}): OBJECTS is required")
  endif()
  # A package without its archive or its setup program would end every run
  # with 102. An EXTRA_RC alone says nothing: nearly every call has one, for
  # the manifest.
  if(I_PAYLOAD_IN_EXTRA_RC)
    if(NOT I_EXTRA_RC)
      message(FATAL_ERROR "kavo_add_installer(${target}): PAYLOAD_IN_EXTRA_RC needs the EXTRA_RC "
                          "that brings the payload")
    endif()
    if(I_ARCHIVE AND (I_SETUP OR I_SETUP_PATCH))
      message(FATAL_ERROR "kavo_add_installer(${target}): PAYLOAD_IN_EXTRA_RC, but ARCHIVE and "
                          "the setup program are given; leave it out")
    endif()
  else()
    if(NOT I_ARCHIVE)
      message(FATAL_ERROR "kavo_add_installer(${target}): give ARCHIVE (the product's archive); "
                          "without it every run ends with 102")
    endif()
    if(NOT I_SETUP AND NOT I_SETUP_PATCH)
      message(FATAL_ERROR "kavo_add_installer(${target}): give SETUP or SETUP_PATCH (the setup "
                          "program); without it every run ends with 102")
    endif()
  endif()
  set(signing OFF)
  foreach(key ${_kavo_sign_keywords} SIGN_TIMESTAMP_URL)
    if(DEFINED I_${key})
      set(signing ON)
    endif()
  endforeach()
  set(forward)
  foreach(key ARCHIVE SETUP SETUP_NAME SETUP_PATCH SETUP_PATCH_NAME DIGEST)
    if(DEFINED I_${key})
      list(APPEND forward ${key} ${I_${key}})
    endif()
  endforeach()
  if(I_SETUP_STORED)
    list(APPEND forward SETUP_STORED)
  endif()
  set(signing_settings ${CMAKE_CURRENT_BINARY_DIR}/${target}.signing.cmake)
  if(signing)
    # Every program packed into a signed installer is signed too: what the
    # build cannot check, it does not pack.
    if(I_PAYLOAD_IN_EXTRA_RC)
      message(FATAL_ERROR "kavo_add_installer(${target}): a signed installer cannot take "
                          "PAYLOAD_IN_EXTRA_RC; give ARCHIVE and SETUP or SETUP_PATCH, so that "
                          "the setup program's signature is checked")
    endif()
    list(APPEND forward SIGNING_SETTINGS ${signing_settings})
    if(I_SIGN_SETUP)
      list(APPEND forward SIGN_SETUP)
    endif()
  elseif(I_SIGN_SETUP)
    message(FATAL_ERROR "kavo_add_installer(${target}): SIGN_SETUP needs the signing options "
                        "(SIGN_CERT, SIGN_KEY, ...)")
  endif()
  _kavo_payload_rules(${target} rc ${forward} DEPENDS ${I_DEPENDS})

  add_executable(${target} WIN32 ${rc})
  _kavo_add_extra_rc(${target} ${I_EXTRA_RC})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  # Linking the object library directly puts its objects into the program.
  target_link_libraries(${target} PRIVATE ${I_OBJECTS} ${I_LIBS})
  # The shipped program: unused sections dropped, symbols stripped.
  # Sections aligned to pages in the file as in memory: the loader can then
  # map the payload straight from the file instead of reading it into a copy.
  target_link_options(${target} PRIVATE -municode -flto -Wl,--gc-sections -s -Wl,--dynamicbase -Wl,--nxcompat $<$<EQUAL:${CMAKE_SIZEOF_VOID_P},8>:-Wl,--high-entropy-va> -Wl,--file-alignment,0x1000)
  if(I_DEPENDS)
    add_dependencies(${target} ${I_DEPENDS})
  endif()
  if(signing)
    # Quoted one by one: a value may hold ';'.
    _kavo_sign_rules(${target} ${signing_settings} "${I_SIGN_CERT}" "${I_SIGN_KEY}"
                     "${I_SIGN_PKCS11_MODULE}" "${I_SIGN_PKCS11_ENGINE}" "${I_SIGN_PIN_FILE}"
                     "${I_SIGN_CA}" "${I_SIGN_TIMESTAMP_CA}" ${I_SIGN_TIMESTAMP_URL})
  endif()
endfunction()

# Signs <target>'s executable right after each link, then verifies the new
# signature in the same step. The settings go to a file of their own,
# <settings_file>, rather than onto the command line (a PKCS#11 URI is full
# of ';'); the check of the setup program reads it as well.
function(_kavo_sign_rules target settings_file S_SIGN_CERT S_SIGN_KEY S_SIGN_PKCS11_MODULE
                          S_SIGN_PKCS11_ENGINE S_SIGN_PIN_FILE S_SIGN_CA S_SIGN_TIMESTAMP_CA)
  set(S_SIGN_TIMESTAMP_URL ${ARGN})
  if("${S_SIGN_CERT}" STREQUAL "" OR "${S_SIGN_KEY}" STREQUAL "")
    message(FATAL_ERROR "kavo_add_installer(${target}): signing needs SIGN_CERT and SIGN_KEY")
  endif()
  if(NOT KAVO_OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode is needed to sign ${target} (apt-get install osslsigncode)")
  endif()
  _kavo_absolute_input(cert_path "${S_SIGN_CERT}")
  # A new certificate or key file links (and so signs) again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${cert_path}")
  if("${S_SIGN_KEY}" MATCHES "^pkcs11:")
    if("${S_SIGN_PKCS11_MODULE}" STREQUAL "")
      message(FATAL_ERROR "kavo_add_installer(${target}): a pkcs11: SIGN_KEY needs SIGN_PKCS11_MODULE")
    endif()
    set(key "${S_SIGN_KEY}")
  else()
    if(NOT "${S_SIGN_PKCS11_MODULE}" STREQUAL "")
      message(FATAL_ERROR "kavo_add_installer(${target}): with SIGN_PKCS11_MODULE, SIGN_KEY is a "
                          "\"pkcs11:\" URI of the key on the token")
    endif()
    _kavo_absolute_input(key "${S_SIGN_KEY}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${key}")
  endif()
  set(settings "# Written by kavo_add_installer(${target}): how it is signed.\n")
  string(APPEND settings "set(OSSLSIGNCODE [==[${KAVO_OSSLSIGNCODE}]==])\n")
  string(APPEND settings "set(CERT [==[${cert_path}]==])\nset(KEY [==[${key}]==])\n")
  foreach(pair PKCS11_MODULE:SIGN_PKCS11_MODULE PKCS11_ENGINE:SIGN_PKCS11_ENGINE
               PIN_FILE:SIGN_PIN_FILE CA:SIGN_CA TIMESTAMP_CA:SIGN_TIMESTAMP_CA)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 keyword)
    if(NOT "${S_${keyword}}" STREQUAL "")
      if(name STREQUAL "PKCS11_MODULE" OR name STREQUAL "PKCS11_ENGINE")
        set(value "${S_${keyword}}")  # a module may be named as the loader finds it
      else()
        _kavo_absolute_input(value "${S_${keyword}}")
      endif()
      string(APPEND settings "set(${name} [==[${value}]==])\n")
    endif()
  endforeach()
  string(APPEND settings "set(TIMESTAMP_URLS)\n")
  foreach(url IN LISTS S_SIGN_TIMESTAMP_URL)
    string(APPEND settings "list(APPEND TIMESTAMP_URLS [==[${url}]==])\n")
  endforeach()
  file(GENERATE OUTPUT ${settings_file} CONTENT "${settings}")
  # Other settings sign again too.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${settings_file})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings_file} -DFILE=$<TARGET_FILE:${target}>
            -P ${KAVO_PACKAGING_DIR}/sign_installer.cmake
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()

function(kavo_add_payload_module target)
  cmake_parse_arguments(M "SETUP_STORED" "ARCHIVE;SETUP;SETUP_NAME;SETUP_PATCH;SETUP_PATCH_NAME;DIGEST"
                        "EXTRA_RC;DEPENDS" ${ARGN})
  set(forward)
  foreach(key ARCHIVE SETUP SETUP_NAME SETUP_PATCH SETUP_PATCH_NAME DIGEST)
    if(DEFINED M_${key})
      list(APPEND forward ${key} ${M_${key}})
    endif()
  endforeach()
  if(M_SETUP_STORED)
    list(APPEND forward SETUP_STORED)
  endif()
  _kavo_payload_rules(${target} rc ${forward} DEPENDS ${M_DEPENDS})

  add_library(${target} MODULE ${rc})
  _kavo_add_extra_rc(${target} ${M_EXTRA_RC})
  # Resources only; the toolchain's default DLL start-up is its only code.
  set_target_properties(${target} PROPERTIES PREFIX "" LINKER_LANGUAGE C)
  if(M_DEPENDS)
    add_dependencies(${target} ${M_DEPENDS})
  endif()
endfunction()
