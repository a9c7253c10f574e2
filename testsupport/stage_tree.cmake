# The install trees of the tests (testsupport/staged_tree.h), staged from the build tree BUILD:
#   cmake -DBUILD=<build tree> -P stage_tree.cmake
# BUILD/staged/product is the product's install, BUILD/staged/demo the component "demo" alone. A
# second run copies only what the build changed since.
foreach(tree product demo)
  set(args --install "${BUILD}" --prefix "${BUILD}/staged/${tree}")
  if(tree STREQUAL "demo")
    list(APPEND args --component demo)
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake ${args} failed (${rc}):\n${out}")
  endif()
endforeach()
message(STATUS "staged: ${BUILD}/staged/product, ${BUILD}/staged/demo")
