# A program is its entry source plus a core library of everything else; the
# link it is built with decides which broker it reaches. The installed build
# uses the configured broker; test builds use a test port of their own.

# Static programs start without the dynamic loader and run on any Linux of
# the same architecture: the portable downloads and the benchmark use them.
# Debian's package stays dynamic, as Debian asks. Windows builds are always
# static (see the top-level CMakeLists.txt).
option(SENSORTOOLS_STATIC "Link the installed programs statically" OFF)

# What a Windows program's version resource says it is.
set(SENSOR_PROGRAM_DESCRIPTION_sensorwatch "Prints the reports of a sensor gateway received over MQTT")
set(SENSOR_PROGRAM_DESCRIPTION_sensorpoke "Sends one command to a sensor gateway over MQTT")

# add_sensor_program(name core entry_source)
function(add_sensor_program name core entry)
  add_executable(${name} ${entry})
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
  elseif(NOT WIN32)
    # The programs take one clock function from the C++ runtime; linked in,
    # it spares every run the loading of the whole runtime, and the
    # programs load only the C library.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set_property(GLOBAL APPEND PROPERTY SENSOR_PROGRAMS "${name}|${core}|${entry}")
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

# add_test_programs(group port): every program again, built against a link
# to 127.0.0.1:port, at ${CMAKE_BINARY_DIR}/test-programs/<group>/<name>.
# Sets <group>_TEST_PROGRAMS_DIR in the caller's scope. The link is named
# by its port too: a cross build makes a group's programs for the native
# build's port beside the group's own link for its own port.
function(add_test_programs group port)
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
    set(target ${name}_${group})
    if(NOT TARGET ${target})
      add_executable(${target} ${source})
      target_link_libraries(${target} PRIVATE ${core} ${link} mqtt_codec)
      set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${dir})
    endif()
  endforeach()
  set(${group}_TEST_PROGRAMS_DIR ${dir} PARENT_SCOPE)
endfunction()
