# Included by tests/CMakeLists.txt. The test build's zorl-cli-service.exe registers and
# serves names of its own and stages the stand-in kernel; the end-to-end tests run it under
# wine's service manager, one test at a time (they share the service, its pipe and its
# data folder).
if(TARGET zorl-cli-service AND TARGET fake_kernel)
  set(_driver ${CMAKE_CURRENT_SOURCE_DIR}/data/service/wintun.dll)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/service_e2e)
  set(_header ${_dir}/service_test_identity.hpp)
  add_custom_command(OUTPUT ${_header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_COMMAND} -DKERNEL=$<TARGET_FILE:fake_kernel> -DDRIVER=${_driver}
              -DOUT=${_header} -P ${CMAKE_CURRENT_SOURCE_DIR}/service_e2e/write_identity.cmake
      DEPENDS fake_kernel $<TARGET_FILE:fake_kernel> ${_driver}
              ${CMAKE_CURRENT_SOURCE_DIR}/service_e2e/write_identity.cmake
      COMMENT "Identity of the test build's service" VERBATIM)
  # The program is made in another folder: it waits for the header through a target.
  add_custom_target(service_test_identity DEPENDS ${_header})
  add_dependencies(zorl-cli-service service_test_identity)
  target_include_directories(zorl-cli-service PRIVATE ${_dir})
  target_compile_definitions(zorl-cli-service PRIVATE ZORL_SERVICE_TEST_IDENTITY)

  file(GLOB _e2e_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/service_e2e/*.cpp)
  if(_e2e_srcs)
    zorl_add_test_program(NAME service_e2e_tests SOURCES ${_e2e_srcs}
        LIBS zorl_service zorl_tun zorl_core
        PROPERTIES RESOURCE_LOCK zorl_service_e2e)
    target_include_directories(service_e2e_tests PRIVATE ${_dir})
    add_dependencies(service_e2e_tests zorl-cli-service service_test_identity)
  endif()
endif()
