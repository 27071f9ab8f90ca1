# Run by cmake --install: writes the systemd units with ExecStart under the prefix being installed to
# (the one --prefix gives, or the configured one) and installs them, the sysusers file and the bash
# completion. Needs VEX_SOURCE, VEX_WORK, VEX_BINDIR_RELATIVE (the configured bin directory) and the
# VEX_PC_* folders that pkg-config gave, set by the caller.
if(IS_ABSOLUTE "${VEX_BINDIR_RELATIVE}")
  set(VEX_BINDIR "${VEX_BINDIR_RELATIVE}")
else()
  set(VEX_BINDIR "${CMAKE_INSTALL_PREFIX}/${VEX_BINDIR_RELATIVE}")
endif()

# A folder pkg-config gave for its own prefix (pc_prefix): used as it is when installing to that prefix,
# else the same folder below the prefix being installed to (/lib/systemd/system -> PREFIX/lib/systemd/system).
function(vex_folder out folder pc_prefix)
  if(CMAKE_INSTALL_PREFIX STREQUAL pc_prefix)
    set(${out} "${folder}" PARENT_SCOPE)
    return()
  endif()
  set(rest "${folder}")
  if(NOT pc_prefix STREQUAL "" AND rest MATCHES "^${pc_prefix}/")
    string(LENGTH "${pc_prefix}" length)
    string(SUBSTRING "${rest}" ${length} -1 rest)
  endif()
  set(${out} "${CMAKE_INSTALL_PREFIX}${rest}" PARENT_SCOPE)
endfunction()
vex_folder(unit_dir "${VEX_PC_UNIT_DIR}" "${VEX_PC_PREFIX}")
vex_folder(sysusers_dir "${VEX_PC_SYSUSERS_DIR}" "${VEX_PC_PREFIX}")
vex_folder(completion_dir "${VEX_PC_COMPLETION_DIR}" "${VEX_PC_COMPLETION_PREFIX}")

file(READ "${VEX_SOURCE}/service-common.in" VEX_SERVICE_COMMON)
# A directory of its own per run, so two installs of one build tree at once cannot mix their units.
string(RANDOM LENGTH 12 run)
set(work "${VEX_WORK}/units-${run}")
foreach(unit vexmon-server.service vexmon-server@.service)
  configure_file("${VEX_SOURCE}/${unit}.in" "${work}/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     FILES "${work}/vexmon-server.service" "${work}/vexmon-server@.service")
file(REMOVE_RECURSE "${work}")
file(INSTALL DESTINATION "${sysusers_dir}" TYPE FILE FILES "${VEX_SOURCE}/vexmon-server.sysusers"
     RENAME vexmon-server.conf)
# bash-completion loads a command's completion from the file of its name.
foreach(command vexmon-server vexmon-query vexmon-ptysim)
  file(INSTALL DESTINATION "${completion_dir}" TYPE FILE FILES "${VEX_SOURCE}/vexmon.bash-completion"
       RENAME ${command})
endforeach()
