# tessaband_export_headers(<target> [FOLDERS <folder>...])
#
# Gives <target> the include folder of its own headers only: <build tree>/include/<target> holds a
# link to each header of the folders (relative to the top of the tree; by default the calling
# folder, without its sub-folders), under its path from the top, so that a file includes it as
# "common/Logging.h" as before. Libraries export that folder (INTERFACE ones to their users only);
# a program keeps it to itself. A file then finds the headers of the libraries it links, and of no
# other folder. Test programs, tools and benchmarks include from the whole tree (tessaband_add_tests).
# A folder's internal.h is not exported: it goes to <build tree>/include/<target>-internal, which
# only the target itself sees (and a source of the folder compiled elsewhere that is given it).
function(tessaband_export_headers target)
  cmake_parse_arguments(H "" "" "FOLDERS" ${ARGN})
  if(NOT H_FOLDERS)
    file(RELATIVE_PATH H_FOLDERS ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(internal_root ${CMAKE_BINARY_DIR}/include/${target}-internal)
  # Made afresh at every configure: a header removed from the folder leaves no link behind.
  file(REMOVE_RECURSE ${root} ${internal_root})
  foreach(folder IN LISTS H_FOLDERS)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      if(name STREQUAL "internal.h")
        file(MAKE_DIRECTORY ${internal_root}/${folder})
        file(CREATE_LINK ${header} ${internal_root}/${folder}/${name} SYMBOLIC)
        target_include_directories(${target} PRIVATE ${internal_root})
      else()
        file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
