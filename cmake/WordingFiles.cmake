# tessaband_add_wording(<target> [INSTALL_DESTINATION <folder>])
#
# Puts the wording files of wording/files into a folder "wording" beside the program <target>: in
# the build tree after every link (the program relinks when a file changes), and, with
# INSTALL_DESTINATION (the folder the program is installed into), in the install tree.
function(tessaband_add_wording target)
  cmake_parse_arguments(W "" "INSTALL_DESTINATION" "" ${ARGN})
  file(GLOB wording_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/wording/files/*.json)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/wording
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${wording_files} $<TARGET_FILE_DIR:${target}>/wording
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${wording_files})
  if(W_INSTALL_DESTINATION)
    install(FILES ${wording_files} DESTINATION ${W_INSTALL_DESTINATION}/wording)
  endif()
endfunction()
