# tessaband_add_tests(COMPONENT <label> LIBS <libs...> [ACCOUNTS <tests...>] [STAGED <tests...>])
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
#                         files whose name holds _slow_ wait out the product's long time limits,
#                         labelled slow as well;
#   tests/tools/*.cpp     one helper program each (for tests that need real processes), built into
#                         <binary dir>/tools; tests find them through TB_TOOLS_DIR.
# ACCOUNTS and STAGED name test programs of the folder by their file name without ".cpp"
# (service_e2e_test), for what they or the tools they run use:
#   ACCOUNTS  the local test accounts (testsupport/test_users.h, the intruder): their tests require
#             the fixture TestAccounts (testsupport/), which makes the accounts once before they run,
#             and are labelled accounts as well;
#   STAGED    the staged install trees (testsupport/staged_tree.h: the service harness, the product
#             machine): their tests require the fixture StagedTree, which stages the trees from this
#             build before they run (and so needs the whole build), and are labelled staged as well.
# Every other test needs neither: it runs from a configured tree with only its own program built,
# as any account (ctest -R RouterRules). Each test is told what it was given (TB_TEST_FIXTURES),
# and the test support refuses what a test was not given (testsupport/test_fixtures.h), so that a
# missing name fails on every machine, not only on one that never made the accounts or the trees.
# Every test program gets TB_TOOLS_DIR and TB_BINARY_DIR (the build tree's top) as definitions.
# Test programs and tools include from the whole tree (the doubles and fixtures of other folders'
# tests among them); a library sees only the headers of what it links (tessaband_export_headers).
# tessaband_add_fuzz_target(<name> LIBS <libs...> TEST <test> LABEL <label> [IGNORELIST <file>])
#
# In the calling folder, the fuzz target fuzz/<name>.cpp linked with <libs>: with libFuzzer as
# <name> when TESSABAND_FUZZ is on (a clang build, scripts/fuzz.sh), and in every build as
# <name>_replay (testsupport/fuzz/replay_main.cpp), which the ctest test <test>, labelled <label>,
# runs over the kept corpus fuzz/corpus. A clang build gives both the sanitizers' ignore list
# fuzz/<file> when one is named.
# tessaband_add_plain_tests_target()
#
# Called once, after every folder: the target tb_plain_tests builds every program of the tree but the
# test programs labelled gui or e2e, i.e. what the tests without those labels run (the sanitizer tree
# of scripts/test.sh runs only those, and builds just that).
function(tessaband_add_plain_tests_target)
  get_property(skipped GLOBAL PROPERTY TESSABAND_GUI_E2E_TEST_PROGRAMS)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(programs)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded AND NOT t IN_LIST skipped)
        list(APPEND programs ${t})
      endif()
    endforeach()
  endwhile()
  add_custom_target(tb_plain_tests)
  add_dependencies(tb_plain_tests ${programs})
endfunction()

function(tessaband_add_fuzz_target name)
  cmake_parse_arguments(F "" "TEST;LABEL;IGNORELIST" "LIBS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
  set(targets ${name}_replay)
  if(TESSABAND_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    list(APPEND targets ${name})
  endif()
  add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/testsupport/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  if(F_IGNORELIST AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(target IN LISTS targets)
      target_compile_options(${target} PRIVATE
                             -fsanitize-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${F_IGNORELIST})
    endforeach()
  endif()
  add_test(NAME ${F_TEST} COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  set_tests_properties(${F_TEST} PROPERTIES LABELS ${F_LABEL} TIMEOUT 120)
endfunction()

function(tessaband_add_tests)
  cmake_parse_arguments(T "" "COMPONENT" "LIBS;ACCOUNTS;STAGED" ${ARGN})
  set(tools_dir ${CMAKE_CURRENT_BINARY_DIR}/tools)
  string(REPLACE "/" "_" prefix "${T_COMPONENT}")

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/*.cpp)
  set(tool_targets)
  foreach(src IN LISTS tools)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_tool_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${T_LIBS} tb_testsupport)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} RUNTIME_OUTPUT_DIRECTORY ${tools_dir})
    # A tool may be a test program itself (one that a test ends), on the test support's machines.
    target_compile_definitions(${target} PRIVATE TB_BINARY_DIR="${CMAKE_BINARY_DIR}")
    list(APPEND tool_targets ${target})
  endforeach()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(named IN LISTS T_ACCOUNTS T_STAGED)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${named}.cpp)
      message(FATAL_ERROR "tessaband_add_tests: ${named} is no test program of tests/ (ACCOUNTS or STAGED)")
    endif()
  endforeach()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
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
    if(stem MATCHES "_slow_")
      list(APPEND labels slow)
    endif()
    if(stem MATCHES "_security_")
      list(APPEND labels security)
      add_dependencies(${target} tb_intruder)
    endif()
    set(fixtures)
    if(stem IN_LIST T_ACCOUNTS)
      list(APPEND labels accounts)
      list(APPEND fixtures TestAccounts)
    endif()
    if(stem IN_LIST T_STAGED)
      list(APPEND labels staged)
      list(APPEND fixtures StagedTree)
    endif()
    string(REPLACE ";" "," given "${fixtures}")
    # Every parameterised test names its cases: NO_PRETTY_VALUES keeps the printed parameter (a
    # pointer's address for some) out of the ctest name, so that the name is the same in every build.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT 300)
    # Labels are set by a script of our own that ctest reads after the discovered tests: a list
    # value does not survive gtest_discover_tests' PROPERTIES. A program that was not built (a tree
    # that built only tb_plain_tests) stands as one <target>_NOT_BUILT test, which gets the labels too,
    # so that a label selection leaves it out as it would the program's tests.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    string(CONCAT label_content
      "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
      "  foreach(t IN LISTS ${target}_TESTS)\n"
      "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\" FIXTURES_REQUIRED \"${fixtures}\"\n"
      "                         ENVIRONMENT \"TB_TEST_FIXTURES=${given}\")\n"
      "  endforeach()\n"
      "else()\n"
      "  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    file(GENERATE OUTPUT ${label_script} CONTENT "${label_content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
    if("gui" IN_LIST labels OR "e2e" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY TESSABAND_GUI_E2E_TEST_PROGRAMS ${target})
    endif()
  endforeach()
endfunction()
