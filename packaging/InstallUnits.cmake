# Run by cmake --install: writes the systemd units with ExecStart under the prefix being installed to
# (the one --prefix gives, or the configured one) and installs them. Needs VEX_SOURCE, VEX_WORK and
# VEX_BINDIR_RELATIVE (the configured bin directory) set by the caller.
if(IS_ABSOLUTE "${VEX_BINDIR_RELATIVE}")
  set(VEX_BINDIR "${VEX_BINDIR_RELATIVE}")
else()
  set(VEX_BINDIR "${CMAKE_INSTALL_PREFIX}/${VEX_BINDIR_RELATIVE}")
endif()
file(READ "${VEX_SOURCE}/service-common.in" VEX_SERVICE_COMMON)
# A directory of its own per run, so two installs of one build tree at once cannot mix their units.
string(RANDOM LENGTH 12 run)
set(work "${VEX_WORK}/units-${run}")
foreach(unit vexmon-server.service vexmon-server@.service)
  configure_file("${VEX_SOURCE}/${unit}.in" "${work}/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${work}/vexmon-server.service" "${work}/vexmon-server@.service")
file(REMOVE_RECURSE "${work}")
