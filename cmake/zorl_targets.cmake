# The time limit of a registered test, in seconds.
set(ZORL_TEST_TIMEOUT 120)
# The longest that a test waits for a machine lock (tests/support/machine_lock: held by one test
# program at a time across every build tree on this machine), in seconds. A test that takes one
# has this wait added to its own limit and is handed it in ZORL_MACHINE_LOCK_WAIT_SECONDS, so
# that a wait that does not end fails with its own message while the test still has its whole
# limit for its body.
set(ZORL_MACHINE_LOCK_WAIT 180)

# zorl_machine_lock_properties(<out var> <own limit in seconds>)
# The test properties of a test that takes a machine lock: its limit with the wait added, and the
# wait in its environment.
function(zorl_machine_lock_properties out limit)
  math(EXPR total "${limit} + ${ZORL_MACHINE_LOCK_WAIT}")
  set(${out} TIMEOUT ${total} ENVIRONMENT ZORL_MACHINE_LOCK_WAIT_SECONDS=${ZORL_MACHINE_LOCK_WAIT}
      PARENT_SCOPE)
endfunction()

# zorl_add_test_program(NAME <target> SOURCES <files...> LIBS <libs...> [PROPERTIES <prop value>...]
#                       [LOCKED_CASES <gtest filter> <resource lock>] [MACHINE_LOCK])
# One GoogleTest program, its cases registered with CTest (with the extra test
# properties, if any) and run under wine. The cases that LOCKED_CASES selects (a
# positive --gtest_filter) also hold the named CTest resource lock; every case is
# registered exactly once. MACHINE_LOCK: cases of the program take a machine lock, and get
# the time to wait for it (zorl_machine_lock_properties).
function(zorl_add_test_program)
  cmake_parse_arguments(T "MACHINE_LOCK" "NAME" "SOURCES;LIBS;PROPERTIES;LOCKED_CASES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zorl_test_support GTest::gmock GTest::gtest_main)
  # The fixtures (stand-in programs) are found next to the test program.
  if(TARGET zorl_fixtures)
    add_dependencies(${T_NAME} zorl_fixtures)
  endif()
  set(limit TIMEOUT ${ZORL_TEST_TIMEOUT})
  if(T_MACHINE_LOCK)
    zorl_machine_lock_properties(limit ${ZORL_TEST_TIMEOUT})
  endif()
  if(T_LOCKED_CASES)
    list(GET T_LOCKED_CASES 0 filter)
    list(GET T_LOCKED_CASES 1 lock)
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "-${filter}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${limit} ${T_PROPERTIES})
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "${filter}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${limit} ${T_PROPERTIES} RESOURCE_LOCK ${lock})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${limit} ${T_PROPERTIES})
  endif()
endfunction()

# zorl_glob_library(<target> <folder> [RECURSE] LIBS <libs...> [EXCLUDE <regex>])
# A static library of every .cpp below a folder, so adding a module needs no CMake edit.
function(zorl_glob_library name dir)
  cmake_parse_arguments(L "RECURSE" "EXCLUDE" "LIBS" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()

# zorl_layer(<target> <folder> USES <layer targets...> [EXTRA_LIBS <libs...>] [ALLOWED <folders...>])
# One layer of the tree: a static library of every .cpp directly in <folder> (a subfolder
# is a layer of its own or part of this one through zorl_glob_library's RECURSE), linked to
# the layers it uses. Its sources may include only its own folder and the folders of the
# layers it uses (directly or through them); the build checks this and fails on a wrong
# include, so nothing reaches upward.
function(zorl_layer name dir)
  cmake_parse_arguments(L "RECURSE" "" "USES;EXTRA_LIBS;ALLOWED" ${ARGN})
  set(recurse)
  if(L_RECURSE)
    set(recurse RECURSE)
  endif()
  zorl_glob_library(${name} ${dir} ${recurse} LIBS ${L_USES} ${L_EXTRA_LIBS})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
  # The folders this layer may include: its own, those named, and those of every layer it uses.
  set(allowed ${L_ALLOWED})
  foreach(used IN LISTS L_USES)
    get_property(used_folders GLOBAL PROPERTY ZORL_LAYER_FOLDERS_${used})
    list(APPEND allowed ${used_folders})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY ZORL_LAYER_FOLDERS_${name} ${folder} ${allowed})
  zorl_check_includes(${name} ${dir} ${folder} "${allowed}" ${recurse})
endfunction()

# zorl_check_includes(<target> <dir> <folder> <allowed folders> [RECURSE])
# The build-time include check of zorl_layer, for any target whose sources live in <dir>.
function(zorl_check_includes name dir folder allowed)
  if(ARGN STREQUAL "RECURSE")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  else()
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  endif()
  string(REPLACE "/" "_" tag ${folder})
  set(stamp ${CMAKE_BINARY_DIR}/layer_checks/${tag}.stamp)
  add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} "-DALLOWED=${allowed}" "-DSOURCES=${files}"
              -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      COMMENT "Checking the includes of ${folder}" VERBATIM)
  add_custom_target(${name}_layer_check DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layer_check)
endfunction()
