# tessaband_install_plugin(<target> <plugin.json> [COMPONENT <component>])
#
# Installs a plug-in program and its plugin.json into <prefix>/<output name of target>/, the layout
# in which the service finds its plug-ins (the service itself lives in <prefix>/service/).
function(tessaband_install_plugin target json)
  cmake_parse_arguments(P "" "COMPONENT" "" ${ARGN})
  get_target_property(out ${target} OUTPUT_NAME)
  if(NOT out)
    set(out ${target})
  endif()
  set(component)
  if(P_COMPONENT)
    set(component COMPONENT ${P_COMPONENT})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${out} ${component})
  install(FILES ${json} DESTINATION ${out} ${component})
endfunction()
