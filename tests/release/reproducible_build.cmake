# cmake -DSOURCE_DIR=<repository> -DWORK=<scratch folder> -P reproducible_build.cmake
# The shipped build twice, byte for byte: tree "first" from the repository,
# then tree "second" from a copy of it in another folder whose every file
# was touched after the first build, configured and built later. Every
# program in bin/, every payload piece and the demo archive must be the same
# bytes in both. The times they store must be the fixed default, and a third
# build configured with SOURCE_DATE_EPOCH must store that time instead.
cmake_minimum_required(VERSION 3.20)
find_program(GIT git REQUIRED)
find_program(SEVEN_ZIP 7z REQUIRED)
find_program(GCAB gcab REQUIRED)
find_program(OBJDUMP i686-w64-mingw32-objdump REQUIRED)
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(default_epoch 1767225600)       # 2026-01-01 00:00:00 UTC
set(default_text "2026-01-01 00:00:00")
set(given_epoch 1700000000)         # 2023-11-14 22:13:20 UTC
set(given_text "2023-11-14 22:13:20")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
unset(ENV{SOURCE_DATE_EPOCH})

# Configures and builds the i686 tree <tree> from <source>; more arguments
# go to `cmake --build` (targets).
function(build_tree tree source)
  # Not string(TIMESTAMP): that follows SOURCE_DATE_EPOCH.
  execute_process(COMMAND date +%T OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
  message(STATUS "${now} building ${tree} from ${source}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${WORK}/${tree}
            -DCMAKE_TOOLCHAIN_FILE=${source}/cmake/toolchain-i686.cmake
    OUTPUT_FILE ${WORK}/${tree}.log ERROR_FILE ${WORK}/${tree}.log RESULT_VARIABLE result)
  if(result EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/${tree} -j ${jobs} ${ARGN}
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
    file(APPEND ${WORK}/${tree}.log "${out}")
  endif()
  if(NOT result EQUAL 0)
    file(READ ${WORK}/${tree}.log log)
    message(FATAL_ERROR "the build of ${tree} failed:\n${log}")
  endif()
endfunction()

# The files whose bytes must not depend on when or where they were built:
# the programs, the payload pieces (not the generated .rc, which names
# files by path) and the demo archive. Relative to the tree.
function(shipped_files out tree)
  file(GLOB_RECURSE found RELATIVE ${WORK}/${tree} ${WORK}/${tree}/*)
  list(FILTER found INCLUDE REGEX "^bin/|\\.payload/[^/]+$|\\.7Z$")
  list(FILTER found EXCLUDE REGEX "(^|/)CMakeFiles/|/payload\\.rc$")
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# PE time stamp (seconds since 1970) of <image>.
function(pe_time_stamp out image)
  file(READ ${image} hex OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" pe "${hex}")
  math(EXPR at "${pe} + 8")
  file(READ ${image} hex OFFSET ${at} LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" stamp "${hex}")
  math(EXPR stamp "${stamp}")
  set(${out} ${stamp} PARENT_SCOPE)
endfunction()

set(failures "")

# Every time stored in <tree>'s programs, cabinets and 7z archives is
# <epoch> (<text> in UTC); at least <least> files store one.
function(check_stored_times tree epoch text least)
  shipped_files(files ${tree})
  set(checked 0)
  foreach(f IN LISTS files)
    set(path ${WORK}/${tree}/${f})
    if(f MATCHES "\\.(exe|dll)$")
      pe_time_stamp(stamp ${path})
      if(NOT stamp EQUAL epoch)
        list(APPEND failures "${tree}/${f}: PE time stamp ${stamp}, expected ${epoch}")
      endif()
      math(EXPR checked "${checked} + 1")
    elseif(f MATCHES "\\.7Z$")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${SEVEN_ZIP} l -slt ${path}
                      OUTPUT_VARIABLE listing RESULT_VARIABLE result)
      string(REGEX MATCHALL "\nModified = [^\n]*" times "${listing}")
      if(NOT result EQUAL 0 OR NOT times)
        list(APPEND failures "${tree}/${f}: 7z lists no file times")
      endif()
      foreach(t IN LISTS times)
        if(NOT t MATCHES "= ${text}")
          list(APPEND failures "${tree}/${f}: stores ${t}, expected ${text}")
        endif()
      endforeach()
      math(EXPR checked "${checked} + 1")
    elseif(f MATCHES "\\.payload/SETUP[^/]*_$")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GCAB} -l -v ${path}
                      OUTPUT_VARIABLE listing RESULT_VARIABLE result)
      if(NOT result EQUAL 0 OR NOT listing MATCHES "setup.exe [0-9]+ ${text} ")
        list(APPEND failures "${tree}/${f}: the cabinet lists '${listing}', expected ${text}")
      endif()
      math(EXPR checked "${checked} + 1")
    endif()
  endforeach()
  if(checked LESS least)
    list(APPEND failures "${tree}: only ${checked} files with stored times found")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND date +%s OUTPUT_VARIABLE started OUTPUT_STRIP_TRAILING_WHITESPACE)
build_tree(first ${SOURCE_DIR})

# The copy: every file that git sees (tracked, or new and not ignored),
# each touched now, after the first build.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files --cached --others --exclude-standard
                OUTPUT_VARIABLE listed RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "git cannot list the files of ${SOURCE_DIR}")
endif()
string(REGEX REPLACE "\n$" "" listed "${listed}")
string(REPLACE "\n" ";" listed "${listed}")
set(copy ${WORK}/source-copy)
set(copied)
foreach(f IN LISTS listed)
  if(EXISTS ${SOURCE_DIR}/${f} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${f})
    get_filename_component(folder ${copy}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${SOURCE_DIR}/${f} ${copy}/${f})
    list(APPEND copied ${f})
  endif()
endforeach()
execute_process(COMMAND touch ${copied} WORKING_DIRECTORY ${copy} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not touch the copied files")
endif()
build_tree(second ${copy})

shipped_files(first_files first)
shipped_files(second_files second)
if(NOT first_files STREQUAL second_files)
  list(APPEND failures "the trees hold different files:\n    first: ${first_files}\n    second: ${second_files}")
endif()
list(LENGTH first_files count)
if(count LESS 5)
  list(APPEND failures "only ${count} files to compare: ${first_files}")
endif()
foreach(f IN LISTS first_files)
  if(NOT EXISTS ${WORK}/second/${f})
    continue()
  endif()
  file(SHA256 ${WORK}/first/${f} first_hash)
  file(SHA256 ${WORK}/second/${f} second_hash)
  if(NOT first_hash STREQUAL second_hash)
    # Where they differ: the first bytes, and for programs the headers.
    execute_process(COMMAND cmp -l ${WORK}/first/${f} ${WORK}/second/${f}
                    OUTPUT_VARIABLE bytes ERROR_VARIABLE bytes)
    string(REGEX MATCHALL "[^\n]+" byte_lines "${bytes}")
    list(LENGTH byte_lines differing)
    list(SUBLIST byte_lines 0 10 byte_lines)
    string(REPLACE ";" "\n      " byte_lines "${byte_lines}")
    set(text "${f} differs in ${differing} bytes (offset, first, second):\n      ${byte_lines}")
    if(f MATCHES "\\.(exe|dll)$")
      foreach(tree first second)
        execute_process(COMMAND ${OBJDUMP} -x ${f} WORKING_DIRECTORY ${WORK}/${tree}
                        OUTPUT_FILE ${WORK}/${tree}.objdump.txt)
      endforeach()
      execute_process(COMMAND diff ${WORK}/first.objdump.txt ${WORK}/second.objdump.txt
                      OUTPUT_VARIABLE headers)
      string(SUBSTRING "${headers}" 0 2000 headers)
      string(APPEND text "\n    objdump -x differs:\n${headers}")
    endif()
    list(APPEND failures "${text}")
  endif()
endforeach()
check_stored_times(first ${default_epoch} "${default_text}" 5)

# SOURCE_DATE_EPOCH given when the tree is configured.
set(ENV{SOURCE_DATE_EPOCH} ${given_epoch})
build_tree(dated ${SOURCE_DIR} --target KavoOrvaneSetup)
unset(ENV{SOURCE_DATE_EPOCH})
check_stored_times(dated ${given_epoch} "${given_text}" 4)

execute_process(COMMAND date +%s OUTPUT_VARIABLE finished OUTPUT_STRIP_TRAILING_WHITESPACE)
math(EXPR seconds "${finished} - ${started}")
if(failures)
  string(REPLACE ";" "\n  " listed "${failures}")
  message(FATAL_ERROR "the build is not reproducible:\n  ${listed}")
endif()
string(REPLACE ";" ", " names "${first_files}")
message(STATUS "byte for byte the same in both trees (${seconds} s): ${names}")
message(STATUS "stored times: ${default_text} UTC by default, SOURCE_DATE_EPOCH when given")
file(REMOVE_RECURSE "${WORK}")
