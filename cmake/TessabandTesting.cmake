# tessaband_add_tests(COMPONENT <label> LIBS <libs...>)
#
# In the calling folder:
#   tests/*_test.cpp      one GoogleTest program each, labelled <label>;
#                         files ending in _e2e_test.cpp are multi-process tests, labelled e2e as well;
#                         files ending in _gui_test.cpp run in-process GUI tests: labelled gui as well
#                         and given the main of testsupport/gui (an Xvfb server and wx of their own);
#                         files ending in _gui_e2e_test.cpp run GUI programs: labelled gui and e2e,
#                         with GoogleTest's main and tb_testsupport_gui, whose XvfbServer they start
#                         for the programs they run;
#                         files whose name holds _security_ try attacks, labelled security as well;
#   tests/tools/*.cpp     one helper program each (for tests that need real processes), built into
#                         <binary dir>/tools; tests find them through TB_TOOLS_DIR.
# Every test program gets TB_TOOLS_DIR and TB_BINARY_DIR (the build tree's top) as definitions.
# Every test requires the fixture TestAccounts (testsupport/), which makes the local test accounts
# once before the first test runs.
function(tessaband_add_tests)
  cmake_parse_arguments(T "" "COMPONENT" "LIBS" ${ARGN})
  set(tools_dir ${CMAKE_CURRENT_BINARY_DIR}/tools)
  string(REPLACE "/" "_" prefix "${T_COMPONENT}")

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/*.cpp)
  set(tool_targets)
  foreach(src IN LISTS tools)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_tool_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${T_LIBS} tb_testsupport)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} RUNTIME_OUTPUT_DIRECTORY ${tools_dir})
    list(APPEND tool_targets ${target})
  endforeach()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    if(stem MATCHES "_gui_test$")
      target_link_libraries(${target} PRIVATE ${T_LIBS} tb_testsupport tb_testsupport_gui_main GTest::gmock GTest::gtest)
    else()
      target_link_libraries(${target} PRIVATE ${T_LIBS} tb_testsupport GTest::gmock GTest::gtest_main)
    endif()
    target_compile_definitions(${target} PRIVATE
      TB_TOOLS_DIR="${tools_dir}" TB_BINARY_DIR="${CMAKE_BINARY_DIR}" TB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(tool_targets)
      add_dependencies(${target} ${tool_targets})
    endif()
    set(labels ${T_COMPONENT})
    if(stem MATCHES "_gui_test$" OR stem MATCHES "_gui_e2e_test$")
      list(APPEND labels gui)
    endif()
    if(stem MATCHES "_gui_e2e_test$")
      target_link_libraries(${target} PRIVATE tb_testsupport_gui)
    endif()
    if(stem MATCHES "_e2e_test$")
      list(APPEND labels e2e)
    endif()
    if(stem MATCHES "_security_")
      list(APPEND labels security)
      add_dependencies(${target} tb_intruder)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT 300)
    # Labels are set by a script of our own that ctest reads after the discovered tests: a list
    # value does not survive gtest_discover_tests' PROPERTIES.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_script}
      "foreach(t IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\" FIXTURES_REQUIRED TestAccounts)\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()
