# A program is its entry source plus a core library of everything else; the
# link it is built with decides which broker it reaches, the settings its
# core is built with which gateway and client identifiers it uses. The
# installed build uses the configured ones; test builds use a test port of
# their own, and may take other settings.

# Static programs start without the dynamic loader and run on any Linux of
# the same architecture: the portable downloads and the benchmark use them.
# Debian's package stays dynamic, as Debian asks. Windows builds are always
# static (see the top-level CMakeLists.txt).
option(SENSORTOOLS_STATIC "Link the installed programs statically" OFF)
# A distribution's package takes the C++ runtime from its own package, so
# that the runtime's fixes reach the programs (debian/rules turns it off).
option(SENSORTOOLS_BUNDLE_CXX_RUNTIME "Link the C++ runtime into the programs" ON)

# What a Windows program's version resource says it is.
set(SENSOR_PROGRAM_DESCRIPTION_sensorwatch "Prints the reports of a sensor gateway received over MQTT")
set(SENSOR_PROGRAM_DESCRIPTION_sensorpoke "Sends one command to a sensor gateway over MQTT")

# add_program_settings(target gateway monitor_id command_id pings): an
# interface library whose generated header, program_settings.hpp, holds the
# gateway's address, both client identifiers, the monitor's pings and the
# version as constants.
function(add_program_settings target gateway monitor_id command_id pings)
  set(SETTING_GATEWAY_ADDRESS "${gateway}")
  set(SETTING_MONITOR_CLIENT_ID "${monitor_id}")
  set(SETTING_COMMAND_CLIENT_ID "${command_id}")
  set(SETTING_MONITOR_PINGS "${pings}")
  set(dir ${CMAKE_BINARY_DIR}/settings/${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program_settings.hpp.in ${dir}/program_settings.hpp
                 @ONLY)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${dir})
endfunction()

# The installed programs' settings, as configured.
add_program_settings(program_settings "${GATEWAY_ADDRESS}" "${MONITOR_CLIENT_ID}"
                     "${COMMAND_CLIENT_ID}" "${MONITOR_PINGS}")

# program_settings_for(gateway monitor_id command_id pings out): in `out`,
# the settings target for these values: program_settings when they are the
# configured ones, else one of their own.
function(program_settings_for gateway monitor_id command_id pings out)
  if(gateway STREQUAL GATEWAY_ADDRESS AND monitor_id STREQUAL MONITOR_CLIENT_ID
     AND command_id STREQUAL COMMAND_CLIENT_ID AND pings STREQUAL MONITOR_PINGS)
    set(${out} program_settings PARENT_SCOPE)
    return()
  endif()
  check_gateway_address(GATEWAY_ADDRESS "${gateway}")
  check_client_id(MONITOR_CLIENT_ID "${monitor_id}")
  check_client_id(COMMAND_CLIENT_ID "${command_id}")
  check_monitor_pings(MONITOR_PINGS "${pings}")
  set(target program_settings_${gateway}_${monitor_id}_${command_id}_${pings})
  if(NOT TARGET ${target})
    add_program_settings(${target} "${gateway}" "${monitor_id}" "${command_id}" "${pings}")
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# add_program_core(core sources...): a program's core library, from
# sources in the calling folder, built with the configured settings. Its
# sources are kept, so that a test build with other settings can build the
# core again for them (core_for_settings).
function(add_program_core core)
  set(sources ${ARGN})
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${core} STATIC ${sources})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/link
                                            ${PROJECT_SOURCE_DIR}/options)
  target_link_libraries(${core} PUBLIC mqtt_codec program_settings console)
  set_property(GLOBAL PROPERTY SENSOR_CORE_${core} "${CMAKE_CURRENT_SOURCE_DIR};${sources}")
endfunction()

# core_for_settings(core settings out): the core built with `settings` (an
# add_program_settings target), in `out`; the core itself for the
# configured settings.
function(core_for_settings core settings out)
  set(${out} ${core} PARENT_SCOPE)
  if(settings STREQUAL "program_settings")
    return()
  endif()
  get_property(parts GLOBAL PROPERTY SENSOR_CORE_${core})
  if(NOT parts)
    message(FATAL_ERROR "${core} is not a core of add_program_core: it cannot take other settings")
  endif()
  set(target ${core}_${settings})
  if(NOT TARGET ${target})
    list(POP_FRONT parts dir)
    add_library(${target} STATIC ${parts})
    target_include_directories(${target} PUBLIC ${dir} ${PROJECT_SOURCE_DIR}/link
                                                ${PROJECT_SOURCE_DIR}/options)
    target_link_libraries(${target} PUBLIC mqtt_codec ${settings} console)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# add_sensor_program(name core entry_source [link_option]): the option
# goes to the test builds of the program too.
function(add_sensor_program name core entry)
  set(link_option "${ARGN}")
  add_executable(${name} ${entry})
  if(link_option)
    target_link_options(${name} PRIVATE ${link_option})
  endif()
  if(WIN32)
    set(PROGRAM_NAME ${name})
    set(PROGRAM_DESCRIPTION "${SENSOR_PROGRAM_DESCRIPTION_${name}}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc
                   @ONLY)
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
  endif()
  target_link_libraries(${name} PRIVATE ${core} broker_link mqtt_codec)
  if(SENSORTOOLS_STATIC AND NOT WIN32)
    target_link_options(${name} PRIVATE -static)
  elseif(NOT WIN32 AND SENSORTOOLS_BUNDLE_CXX_RUNTIME)
    # The programs take one clock function from the C++ runtime; linked in,
    # it spares every run the loading of the whole runtime, and the
    # programs load only the C library.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set_property(GLOBAL APPEND PROPERTY SENSOR_PROGRAMS "${name}|${core}|${entry}|${link_option}")
  # On Windows the programs sit at the top of the install folder (and of the
  # zip), beside their README, as Windows programs usually do.
  if(WIN32)
    install(TARGETS ${name} RUNTIME DESTINATION .)
  else()
    install(TARGETS ${name} RUNTIME DESTINATION bin)
    # A stripped install (cpack, cmake --install --strip) also drops the
    # compiler's notes, as Debian's dh_strip does.
    if(CMAKE_STRIP)
      install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${name}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()
      ")
    endif()
  endif()
endfunction()

# add_test_programs(group port [GATEWAY_ADDRESS a] [MONITOR_CLIENT_ID m]
# [COMMAND_CLIENT_ID c] [MONITOR_PINGS p]): every program again, built against a link to
# 127.0.0.1:port, at ${CMAKE_BINARY_DIR}/test-programs/<group>/<name>, with
# the default settings (DEFAULT_GATEWAY_ADDRESS and so on, for which the
# tests are written) unless others are given. Sets
# <group>_TEST_PROGRAMS_DIR in the caller's scope. The link is named by
# its port too: a cross build makes a group's programs for the native
# build's port beside the group's own link for its own port.
function(add_test_programs group port)
  cmake_parse_arguments(PARSE_ARGV 2 arg ""
                        "GATEWAY_ADDRESS;MONITOR_CLIENT_ID;COMMAND_CLIENT_ID;MONITOR_PINGS" "")
  foreach(setting GATEWAY_ADDRESS MONITOR_CLIENT_ID COMMAND_CLIENT_ID MONITOR_PINGS)
    if(NOT DEFINED arg_${setting})
      set(arg_${setting} "${DEFAULT_${setting}}")
    endif()
  endforeach()
  program_settings_for("${arg_GATEWAY_ADDRESS}" "${arg_MONITOR_CLIENT_ID}"
                       "${arg_COMMAND_CLIENT_ID}" "${arg_MONITOR_PINGS}" settings)
  set(link broker_link_${group}_${port})
  if(NOT TARGET ${link})
    add_broker_link(${link} "127.0.0.1" "${port}")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/test-programs/${group})
  get_property(programs GLOBAL PROPERTY SENSOR_PROGRAMS)
  foreach(entry IN LISTS programs)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 core)
    list(GET parts 2 source)
    list(GET parts 3 link_option)
    set(target ${name}_${group})
    if(NOT TARGET ${target})
      core_for_settings(${core} ${settings} built_core)
      add_executable(${target} ${source})
      target_link_libraries(${target} PRIVATE ${built_core} ${link} mqtt_codec)
      if(link_option)
        target_link_options(${target} PRIVATE ${link_option})
      endif()
      set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${dir})
    endif()
  endforeach()
  set(${group}_TEST_PROGRAMS_DIR ${dir} PARENT_SCOPE)
endfunction()
