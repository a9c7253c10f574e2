# The screens' data files for the programs that show them.
#
# tessaband_add_screen_files(<target> [MAIN] [INSTALL_DESTINATION <folder>])
#   Puts the common dialogs' layout "common.xrc" beside the program <target>: in the build tree
#   after every link (the program relinks when a layout changes), and, with INSTALL_DESTINATION (the
#   folder the program is installed into), in the install tree. With MAIN it also puts the main
#   program's layout "mtessman.xrc" there, named <program file name>.xrc, where
#   ModuleUtl::initXrcPath looks for it.
#
# TESSABAND_SCREEN_BITMAPS, TESSABAND_SCREEN_ICONS: the screens' pictures as <name>=<file>, for the
# BITMAPS and ICONS of a program's one tessaband_embed_resources call; a bitmap <name> comes with
# <name>_2x, the same drawing at twice the size for a screen of scale 2. TESSABAND_SCREEN_PICTURES
# holds both lists with their keywords:
#   tessaband_embed_resources(mtessman ${TESSABAND_SCREEN_PICTURES} LICENSE_FILES ...)
#
# Include it in the folder that uses it:
#   include(${PROJECT_SOURCE_DIR}/installer/helmswardn/screens/ScreenFiles.cmake)
include_guard(DIRECTORY)

set(TESSABAND_SCREENS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TESSABAND_SCREEN_BITMAPS)
foreach(picture splash_marvu splash_nonbrand error caution information)
  list(APPEND TESSABAND_SCREEN_BITMAPS
    ${picture}=${CMAKE_CURRENT_LIST_DIR}/pictures/${picture}.png
    ${picture}_2x=${CMAKE_CURRENT_LIST_DIR}/pictures/${picture}_2x.png)
endforeach()
set(TESSABAND_SCREEN_ICONS
  app=${CMAKE_CURRENT_LIST_DIR}/pictures/app.png)
set(TESSABAND_SCREEN_PICTURES BITMAPS ${TESSABAND_SCREEN_BITMAPS} ICONS ${TESSABAND_SCREEN_ICONS})

function(tessaband_add_screen_files target)
  cmake_parse_arguments(S "MAIN" "INSTALL_DESTINATION" "" ${ARGN})
  set(layouts ${TESSABAND_SCREENS_DIR}/layouts)
  set(common ${layouts}/common.xrc)
  set(main ${layouts}/mtessman.xrc)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${common} $<TARGET_FILE_DIR:${target}>/common.xrc
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${common})
  if(S_MAIN)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${main}
              $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.xrc
      VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${main})
  endif()
  if(S_INSTALL_DESTINATION)
    install(FILES ${common} DESTINATION ${S_INSTALL_DESTINATION})
    if(S_MAIN)
      get_target_property(program ${target} OUTPUT_NAME)
      if(NOT program)
        set(program ${target})
      endif()
      install(FILES ${main} DESTINATION ${S_INSTALL_DESTINATION} RENAME ${program}.xrc)
    endif()
  endif()
endfunction()
