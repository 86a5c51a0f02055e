# The application context: identity, the configured windows, the window
# capability, the updater configuration and the embedded asset table.

# The update signature key is fixed when the program is built: Base64 of a
# minisign public key (152 characters). Empty leaves the updater disabled.
set(VELMORA_UPDATER_PUBLIC_KEY "$ENV{VELMORA_UPDATER_PUBLIC_KEY}" CACHE STRING
    "Base64 of the minisign public key that update packages are signed with")
# Without a configured key a development or test build makes a throw-away
# minisign key pair in the build folder (updater-test-keys/), so that the
# tests can sign installers with it; a release build configures its key.
option(VELMORA_UPDATER_TEST_KEYS "make a throw-away minisign key pair when no key is configured" ON)
set(velmora_updater_public_key "${VELMORA_UPDATER_PUBLIC_KEY}")
set(VELMORA_UPDATER_TEST_KEY_DIR "${PROJECT_BINARY_DIR}/updater-test-keys" CACHE INTERNAL "the test build's minisign key pair and request signing key")
if(velmora_updater_public_key STREQUAL "" AND VELMORA_UPDATER_TEST_KEYS)
  find_program(VELMORA_MINISIGN minisign)
  find_program(VELMORA_OPENSSL openssl)
  if(VELMORA_MINISIGN AND VELMORA_OPENSSL)
    if(NOT EXISTS "${VELMORA_UPDATER_TEST_KEY_DIR}/minisign.pub")
      file(MAKE_DIRECTORY "${VELMORA_UPDATER_TEST_KEY_DIR}")
      execute_process(COMMAND ${VELMORA_MINISIGN} -G -W -f -p "${VELMORA_UPDATER_TEST_KEY_DIR}/minisign.pub"
                              -s "${VELMORA_UPDATER_TEST_KEY_DIR}/minisign.key"
                      RESULT_VARIABLE velmora_minisign_result OUTPUT_QUIET ERROR_QUIET)
      if(NOT velmora_minisign_result EQUAL 0)
        message(FATAL_ERROR "minisign could not make the test key pair")
      endif()
    endif()
    execute_process(COMMAND ${VELMORA_OPENSSL} base64 -A -in "${VELMORA_UPDATER_TEST_KEY_DIR}/minisign.pub"
                    OUTPUT_VARIABLE velmora_updater_public_key OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE velmora_base64_result)
    if(NOT velmora_base64_result EQUAL 0)
      message(FATAL_ERROR "the test public key could not be encoded")
    endif()
  endif()
endif()
# A build secret `variable` (a cache setting, or the environment variable of
# the same name): without one a development or test build gets a random one of
# `length` characters of `alphabet`, kept in its cache and written to `file`
# in the test key folder for the tests' stand-ins to check against. A value
# must consist of `alphabet`'s characters.
function(velmora_build_secret variable length alphabet file doc)
  set(${variable} "$ENV{${variable}}" CACHE STRING "${doc}")
  if(${variable} STREQUAL "" AND VELMORA_UPDATER_TEST_KEYS)
    string(RANDOM LENGTH ${length} ALPHABET "${alphabet}" velmora_random_secret)
    set(${variable} "${velmora_random_secret}" CACHE STRING "${doc}" FORCE)
  endif()
  if(NOT ${variable} STREQUAL "" AND NOT ${variable} MATCHES "^[${alphabet}]+$")
    message(FATAL_ERROR "${variable} must consist of the characters ${alphabet}")
  endif()
  if(VELMORA_UPDATER_TEST_KEYS)
    file(MAKE_DIRECTORY "${VELMORA_UPDATER_TEST_KEY_DIR}")
    file(WRITE "${VELMORA_UPDATER_TEST_KEY_DIR}/${file}" "${${variable}}")
  endif()
endfunction()

string(LENGTH "${velmora_updater_public_key}" velmora_updater_key_length)
if(velmora_updater_key_length GREATER 0 AND NOT velmora_updater_key_length EQUAL 152)
  message(FATAL_ERROR "VELMORA_UPDATER_PUBLIC_KEY must be the 152-character Base64 of a minisign public key")
endif()

add_library(velmora_context STATIC
  context/context.cpp
  context/window_capability.cpp
  context/window_icon.cpp
)
target_link_libraries(velmora_context PUBLIC velmora_shell velmora_assets)
target_compile_definitions(velmora_context PRIVATE
  VELMORA_UPDATER_PUBLIC_KEY="${velmora_updater_public_key}")
list(APPEND VELMORA_MODULES velmora_context)

# The asset table's generator is defined with the shell; the script digests
# it writes into the table for this context need SHA-256.
find_package(OpenSSL REQUIRED)
target_link_libraries(embed_assets PRIVATE OpenSSL::Crypto)
