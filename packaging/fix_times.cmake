# Run by CPack on the staged files before it packs them: every file and
# folder takes the time of SOURCE_DATE_EPOCH, so that two builds of one
# commit give the same archive. Without it the files keep their times.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT CPACK_TEMPORARY_DIRECTORY)
  return()
endif()
execute_process(
  COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  COMMAND_ERROR_IS_FATAL ANY)
