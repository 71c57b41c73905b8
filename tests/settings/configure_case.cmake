# One configure step of the whole project with one setting given, run by
# the settings tests as a CTest entry:
#   cmake -DSOURCE=dir -DWORK=dir -DSETTING=name -DVALUE=text -DEXPECT=fail|pass
#         [-DHEADER=file] -P configure_case.cmake
# fail: the configure step must stop, with a message that names the
# setting and the value. pass: it must succeed, and HEADER (a generated
# header, relative to WORK), when given, must hold the value as a text.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -DBUILD_TESTING=OFF "-D${SETTING}=${VALUE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(said "${out}${err}")
# The message may wrap the value's line; compare it without line breaks.
string(REGEX REPLACE "\n *" " " said_flat "${said}")
if(EXPECT STREQUAL "fail")
  if(result EQUAL 0)
    message(FATAL_ERROR "${SETTING}='${VALUE}' was accepted:\n${said}")
  endif()
  string(FIND "${said_flat}" "${SETTING} is '${VALUE}', which is not" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure step failed without naming ${SETTING} and '${VALUE}':\n${said}")
  endif()
else()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SETTING}='${VALUE}' was refused:\n${said}")
  endif()
  if(HEADER)
    file(READ "${WORK}/${HEADER}" header)
    string(FIND "${header}" "\"${VALUE}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${HEADER} does not hold \"${VALUE}\":\n${header}")
    endif()
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
