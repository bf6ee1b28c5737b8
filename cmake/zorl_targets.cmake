# zorl_add_test_program(NAME <target> SOURCES <files...> LIBS <libs...> [PROPERTIES <prop value>...]
#                       [LOCKED_CASES <gtest filter> <resource lock>])
# One GoogleTest program, its cases registered with CTest (with the extra test
# properties, if any) and run under wine. The cases that LOCKED_CASES selects (a
# positive --gtest_filter) also hold the named CTest resource lock; every case is
# registered exactly once.
function(zorl_add_test_program)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;PROPERTIES;LOCKED_CASES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zorl_test_support GTest::gmock GTest::gtest_main)
  # The fixtures (stand-in programs) are found next to the test program.
  if(TARGET zorl_fixtures)
    add_dependencies(${T_NAME} zorl_fixtures)
  endif()
  if(T_LOCKED_CASES)
    list(GET T_LOCKED_CASES 0 filter)
    list(GET T_LOCKED_CASES 1 lock)
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "-${filter}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
    gtest_discover_tests(${T_NAME}
      TEST_FILTER "${filter}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ${T_PROPERTIES} RESOURCE_LOCK ${lock})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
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
