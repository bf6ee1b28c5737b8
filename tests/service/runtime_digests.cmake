# Included by tests/CMakeLists.txt: the service tests stage the stand-in kernel and a dummy
# driver library for real, so their digests are taken when they are built and compiled
# into the tests' identity.
if(TARGET service_tests AND TARGET fake_kernel)
  set(_driver ${CMAKE_CURRENT_SOURCE_DIR}/data/service/wintun.dll)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/service)
  set(_header ${_dir}/runtime_digests.hpp)
  add_custom_command(OUTPUT ${_header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_COMMAND} -DKERNEL=$<TARGET_FILE:fake_kernel> -DDRIVER=${_driver}
              -DOUT=${_header} -P ${CMAKE_CURRENT_SOURCE_DIR}/service/write_digests.cmake
      DEPENDS fake_kernel $<TARGET_FILE:fake_kernel> ${_driver}
              ${CMAKE_CURRENT_SOURCE_DIR}/service/write_digests.cmake
      COMMENT "Digests of the service tests' runtime" VERBATIM)
  target_sources(service_tests PRIVATE ${_header})
  target_include_directories(service_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endif()
