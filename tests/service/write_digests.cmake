# cmake -DKERNEL=<file> -DDRIVER=<file> -DOUT=<header> -P write_digests.cmake
# Writes the SHA-256 of the stand-in kernel and of the dummy driver library, and their
# paths as the tests see them under wine, into a header for the service tests.
file(SHA256 ${KERNEL} kernel_sha256)
file(SHA256 ${DRIVER} driver_sha256)
set(text "// Generated at build time by tests/service/write_digests.cmake.\n#pragma once\n")
string(APPEND text "#define ZORL_TEST_KERNEL_SHA256 \"${kernel_sha256}\"\n")
string(APPEND text "#define ZORL_TEST_DRIVER_SHA256 \"${driver_sha256}\"\n")
string(APPEND text "#define ZORL_TEST_KERNEL_FILE \"Z:${KERNEL}\"\n")
string(APPEND text "#define ZORL_TEST_DRIVER_FILE \"Z:${DRIVER}\"\n")
# Rewrite only on change, so the tests recompile only when a digest changed.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
