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
set(ZORL_SECRET_SALT "zorl-cli-secret-salt" CACHE STRING
    "Salt of the secrets.enc key derivation: 20 printable ASCII characters; a new value makes existing files unreadable")
set(ZORL_SECRET_VERIFY_TAG "zorl-cli-secret-store-ok" CACHE STRING
    "Text sealed into the __verify entry of secrets.enc: 24 printable ASCII characters")
foreach(_setting ZORL_SECRET_SALT:20 ZORL_SECRET_VERIFY_TAG:24)
  string(REPLACE ":" ";" _setting ${_setting})
  list(GET _setting 0 _name)
  list(GET _setting 1 _length)
  string(LENGTH "${${_name}}" _actual)
  set(_value "${${_name}}")
  string(FIND "${_value}" "\"" _quote)
  string(FIND "${_value}" "\\" _backslash)
  if(NOT _actual EQUAL _length OR NOT _value MATCHES "^[ -~]*$" OR _quote GREATER -1
     OR _backslash GREATER -1)
    message(FATAL_ERROR "${_name} must be ${_length} printable ASCII characters without \" or \\")
  endif()
endforeach()

# Identity values of the product that the client and the service install alike.
set(ZORL_TEAM_IDENTIFIER "ZORLCLI000" CACHE STRING
    "Code-signing team identifier (ten upper-case letters or digits)")
if(NOT ZORL_TEAM_IDENTIFIER MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "ZORL_TEAM_IDENTIFIER must be ten upper-case ASCII letters or digits "
                      "(got \"${ZORL_TEAM_IDENTIFIER}\")")
endif()
set(ZORL_HELPER_LABEL "com.zorl.cli.helper" CACHE STRING
    "Reverse-domain label of the privileged helper")
if(ZORL_HELPER_LABEL STREQUAL "")
  message(FATAL_ERROR "ZORL_HELPER_LABEL must not be empty")
endif()
# SHA-256 digests of the runtime files this release ships (64 lower-case hexadecimal digits
# each), set by the packaging build. Empty in a build without the packaged runtime: the
# client then refuses TUN connections and the service refuses to stage.
set(ZORL_SINGBOX_SHA256 "" CACHE STRING "SHA-256 of the packaged sing-box.exe")
set(ZORL_RULES_SHA256 "" CACHE STRING "SHA-256 of the packaged rules archive")
set(ZORL_WINTUN_SHA256 "" CACHE STRING "SHA-256 of the packaged wintun.dll")
foreach(_digest ZORL_SINGBOX_SHA256 ZORL_RULES_SHA256 ZORL_WINTUN_SHA256)
  string(LENGTH "${${_digest}}" _len)
  if(NOT (_len EQUAL 0 OR (_len EQUAL 64 AND "${${_digest}}" MATCHES "^[0-9a-f]+$")))
    message(FATAL_ERROR "${_digest} must be empty or 64 lower-case hexadecimal digits "
                        "(got \"${${_digest}}\")")
  endif()
endforeach()

# The self-update: the HTTPS address of the update manifest (empty: the build has no
# updater) and the minisign public key that signs the packages (base64 of the two-line
# public-key file).
set(ZORL_UPDATER_ENDPOINT "" CACHE STRING "HTTPS address of the update manifest; empty: no updater")
set(ZORL_UPDATER_PUBKEY "" CACHE STRING "Updater minisign public key (base64 of the public-key file)")
if(NOT ZORL_UPDATER_ENDPOINT STREQUAL "" AND NOT ZORL_UPDATER_ENDPOINT MATCHES "^https://[^\"\\]+$")
  message(FATAL_ERROR "ZORL_UPDATER_ENDPOINT must be empty or an https:// address "
                      "(got \"${ZORL_UPDATER_ENDPOINT}\")")
endif()
if(NOT ZORL_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "ZORL_UPDATER_PUBKEY must be base64 text")
endif()

set(ZORL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
    ${ZORL_GENERATED_DIR}/zorl_build_config.hpp @ONLY)
