# cmake -DSEVEN_ZIP=<7z> -DOUT=<archive> -DSTAGE=<folder> -DEPOCH=<unix time>
#       -DFILES=<file>|<file>... -P pack_archive.cmake
# Packs FILES into the 7z archive OUT so that the same files give the same
# bytes: they are copied into STAGE with the time EPOCH and mode 0644 (the
# archive stores both), named without folders, in sorted order, compressed
# on one thread.
string(REPLACE "|" ";" files "${FILES}")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
set(names)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  file(COPY_FILE "${path}" "${STAGE}/${name}")
  file(CHMOD "${STAGE}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND names "${name}")
endforeach()
list(SORT names)
execute_process(COMMAND touch -d @${EPOCH} ${names}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not set the times of the files in ${STAGE}")
endif()
file(REMOVE "${OUT}")
execute_process(
  COMMAND ${SEVEN_ZIP} a -t7z -mx=9 -mmt=1 -mtm=on -mtc=off -mta=off -bso0 -bsp0 "${OUT}" ${names}
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "7z could not pack ${OUT} (${result})")
endif()
