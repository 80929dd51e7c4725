# cmake -DSOURCE_DIR=<repository> -DWORK=<scratch folder> -P payload_refused.cmake
# kavo_add_installer refuses, at configure time, a package that lacks its
# archive or its setup program, also when an EXTRA_RC is given (as nearly
# every real call gives one); only PAYLOAD_IN_EXTRA_RC lets a call go
# without them, and not in a signed installer, whose setup program must be
# checked. A small project that includes the packaging rules is
# configured once per case; the first configuration leaves the compiler
# checks in the cache for the others.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project")
set(project ${WORK}/project)
file(WRITE ${project}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.20)
project(payload_refused CXX)
include(${SOURCE_DIR}/packaging/Packaging.cmake)
add_library(objects OBJECT main.cpp)
kavo_add_installer(${INSTALLER} OBJECTS objects ${CALL})
message(STATUS "kavo_add_installer(${INSTALLER}) accepted")
]=])
file(WRITE ${project}/main.cpp "int main() { return 0; }\n")
file(WRITE ${project}/archive.7z "archive stand-in\n")
file(WRITE ${project}/setup.exe "setup stand-in\n")
file(WRITE ${project}/setup.patch "patch stand-in\n")
file(WRITE ${project}/extra.rc "// the manifest and icon would be here\n")

# <installer>|<arguments of the call, ','-separated>|<what the configuration says>
# An expected text that is "accepted" means the configuration succeeds.
set(cases
  "NoArchiveBesideExtraRc|SETUP,setup.exe,EXTRA_RC,extra.rc|kavo_add_installer(NoArchiveBesideExtraRc): give ARCHIVE"
  "NoSetupBesideExtraRc|ARCHIVE,archive.7z,EXTRA_RC,extra.rc|kavo_add_installer(NoSetupBesideExtraRc): give SETUP or SETUP_PATCH"
  "NothingButExtraRc|EXTRA_RC,extra.rc|kavo_add_installer(NothingButExtraRc): give ARCHIVE"
  "NoArchiveAtAll|SETUP,setup.exe,SETUP_STORED|kavo_add_installer(NoArchiveAtAll): give ARCHIVE"
  "HandMadeWithoutRc|SETUP,setup.exe,PAYLOAD_IN_EXTRA_RC|kavo_add_installer(HandMadeWithoutRc): PAYLOAD_IN_EXTRA_RC needs the EXTRA_RC"
  "HandMadeNeedlessly|ARCHIVE,archive.7z,SETUP,setup.exe,EXTRA_RC,extra.rc,PAYLOAD_IN_EXTRA_RC|kavo_add_installer(HandMadeNeedlessly): PAYLOAD_IN_EXTRA_RC, but ARCHIVE and the setup program are given"
  "SignedHandMade|SETUP,setup.exe,EXTRA_RC,extra.rc,PAYLOAD_IN_EXTRA_RC,SIGN_CERT,cert.pem,SIGN_KEY,key.pem|kavo_add_installer(SignedHandMade): a signed installer cannot take PAYLOAD_IN_EXTRA_RC"
  "SignSetupUnsigned|ARCHIVE,archive.7z,SETUP,setup.exe,SIGN_SETUP|kavo_add_installer(SignSetupUnsigned): SIGN_SETUP needs the signing options"
  "Typical|ARCHIVE,archive.7z,SETUP,setup.exe,EXTRA_RC,extra.rc|accepted"
  "SignedWithSignSetup|ARCHIVE,archive.7z,SETUP,setup.exe,SIGN_SETUP,SIGN_CERT,cert.pem,SIGN_KEY,key.pem|accepted"
  "Patch|ARCHIVE,archive.7z,SETUP_PATCH,setup.patch,EXTRA_RC,extra.rc|accepted"
  "HandMade|SETUP,setup.exe,EXTRA_RC,extra.rc,PAYLOAD_IN_EXTRA_RC|accepted")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 installer)
  list(GET fields 1 call)
  list(GET fields 2 expected)
  string(REPLACE "," ";" call "${call}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${project} -B ${WORK}/build
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchain-i686.cmake
            -DSOURCE_DIR=${SOURCE_DIR} -DINSTALLER=${installer} "-DCALL=${call}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps long messages; compare with the blanks folded.
  string(REGEX REPLACE "[ \n]+" " " folded "${output}")
  if(expected STREQUAL "accepted")
    if(NOT result EQUAL 0 OR NOT folded MATCHES "kavo_add_installer\\(${installer}\\) accepted")
      string(APPEND failures "\n  ${installer}: the configuration failed (${result}):\n${output}")
    else()
      message(STATUS "${installer}: accepted")
    endif()
  else()
    string(FIND "${folded}" "${expected}" at)
    if(result EQUAL 0)
      string(APPEND failures "\n  ${installer}: the configuration succeeded; expected it to say \"${expected}\"")
    elseif(at LESS 0)
      string(APPEND failures "\n  ${installer}: the configuration failed without saying \"${expected}\":\n${output}")
    else()
      message(STATUS "${installer}: refused: ${expected}")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "kavo_add_installer accepted or refused the wrong packages:${failures}")
endif()
file(REMOVE_RECURSE "${WORK}")
