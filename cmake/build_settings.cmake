# Build settings: cache variables compiled into zorl_build_config.hpp.
# Add a setting here and a line in cmake/build_config.hpp.in; document it in README.md.
set(ZORL_VERSION "${PROJECT_VERSION}" CACHE STRING "Program version")
set(ZORL_APP_IDENTIFIER "com.zorl.cli" CACHE STRING "Application identifier")
set(ZORL_TOKEN_PREFIX "zl_" CACHE STRING
    "Fixed first three characters of every subscription token (two lower-case letters and \"_\")")
if(NOT ZORL_TOKEN_PREFIX MATCHES "^[a-z][a-z]_$")
  message(FATAL_ERROR "ZORL_TOKEN_PREFIX must be two lower-case ASCII letters followed by \"_\" "
                      "(got \"${ZORL_TOKEN_PREFIX}\")")
endif()

set(ZORL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
    ${ZORL_GENERATED_DIR}/zorl_build_config.hpp @ONLY)
