# cmake -DKERNEL=<file> -DDRIVER=<file> -DOUT=<header> -P write_identity.cmake
# Writes the identity changes of a test build's service program: its own service and pipe
# names (no other test's) and the digests of the stand-in kernel and the dummy driver
# library it stages.
file(SHA256 ${KERNEL} kernel_sha256)
file(SHA256 ${DRIVER} driver_sha256)
set(text "// Generated at build time by tests/service_e2e/write_identity.cmake.
#pragma once

namespace zorl::test {

inline constexpr const char* e2e_service_name = \"ZorlCliServiceE2E\";
inline constexpr const char* e2e_pipe_name = R\"(\\\\.\\pipe\\zorl-cli-helper-e2e)\";
inline constexpr const char* e2e_kernel_file = \"Z:${KERNEL}\";
inline constexpr const char* e2e_driver_file = \"Z:${DRIVER}\";

inline constexpr const char* e2e_kernel_sha256 = \"${kernel_sha256}\";
inline constexpr const char* e2e_driver_sha256 = \"${driver_sha256}\";

}  // namespace zorl::test

#include \"tests/service_e2e/test_build.hpp\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
