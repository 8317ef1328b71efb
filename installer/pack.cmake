# cmake -DPROGRAM=<installer> -DRESOURCES=<resource folder> -DOUT=<package>
#       -DDEBUG_OUT=<folder> -DOBJCOPY=<objcopy> -DSTRIP=<strip> -P pack.cmake
#
# Lays out the package: OUT holds the installer program and resources/
# (the programs, schema changes, template and web client it installs, and
# the launcher, which is the installer program under its installed name),
# and nothing else. Every program in it is stripped; its debug information
# goes to DEBUG_OUT as <program>.debug, which the program names in its
# .gnu_debuglink. Refuses a resource folder without the web client.

foreach(_v PROGRAM RESOURCES OUT DEBUG_OUT OBJCOPY STRIP)
  if(NOT ${_v})
    message(FATAL_ERROR "pack.cmake: ${_v} is not set")
  endif()
endforeach()
if(NOT EXISTS ${RESOURCES}/web/index.html)
  message(FATAL_ERROR "The installer package needs the web client, and ${RESOURCES}/web/index.html is missing: "
                      "run scripts/web, then build again.")
endif()

file(REMOVE_RECURSE ${OUT} ${DEBUG_OUT})
file(MAKE_DIRECTORY ${OUT} ${DEBUG_OUT})
file(COPY ${RESOURCES}/ DESTINATION ${OUT}/resources)
file(COPY_FILE ${PROGRAM} ${OUT}/orbana-installer)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pack.cmake: ${ARGN} failed (${_rc})")
  endif()
endfunction()

# Debug information out, symbols and debug sections off, then the link to
# the debug file (its CRC is taken from the file as it is then).
function(split file)
  get_filename_component(_name ${file} NAME)
  set(_debug ${DEBUG_OUT}/${_name}.debug)
  run(${OBJCOPY} --only-keep-debug ${file} ${_debug})
  run(${STRIP} --strip-debug --strip-unneeded ${file})
  run(${OBJCOPY} --add-gnu-debuglink=${_debug} ${file})
endfunction()

split(${OUT}/orbana-installer)
split(${OUT}/resources/orbana-server.exe)
split(${OUT}/resources/bin/migrate.exe)
file(MAKE_DIRECTORY ${OUT}/resources/launcher)
file(COPY_FILE ${OUT}/orbana-installer ${OUT}/resources/launcher/Orbana.exe)
