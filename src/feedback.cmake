# velmora_feedback: the feedback submission and the diagnostic log upload.
# The upload's signing secret is a build setting and never in the sources.
find_package(nlohmann_json 3 REQUIRED)
set(VELMORA_LOG_UPLOAD_URL "" CACHE STRING "The client-log upload service's address (https, path /client/upload)")
set(VELMORA_LOG_UPLOAD_SECRET "$ENV{VELMORA_LOG_UPLOAD_SECRET}" CACHE STRING
    "The client-log upload signing secret (32 ASCII letters and digits)")
# Like the update request's signing key: without one a development or test
# build gets a random secret, kept in its cache and written beside the test
# keys for the tests' upload stand-in to check signatures against.
if(VELMORA_LOG_UPLOAD_SECRET STREQUAL "" AND VELMORA_UPDATER_TEST_KEYS)
  string(RANDOM LENGTH 32 ALPHABET "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" velmora_random_upload_secret)
  set(VELMORA_LOG_UPLOAD_SECRET "${velmora_random_upload_secret}" CACHE STRING
      "The client-log upload signing secret (32 ASCII letters and digits)" FORCE)
endif()
if(NOT VELMORA_LOG_UPLOAD_SECRET STREQUAL "" AND NOT VELMORA_LOG_UPLOAD_SECRET MATCHES "^[0-9A-Za-z]+$")
  message(FATAL_ERROR "VELMORA_LOG_UPLOAD_SECRET must be ASCII letters and digits")
endif()
if(VELMORA_UPDATER_TEST_KEYS)
  file(MAKE_DIRECTORY "${VELMORA_UPDATER_TEST_KEY_DIR}")
  file(WRITE "${VELMORA_UPDATER_TEST_KEY_DIR}/log-upload-secret.txt" "${VELMORA_LOG_UPLOAD_SECRET}")
endif()
add_library(velmora_feedback STATIC
  ${CMAKE_CURRENT_LIST_DIR}/feedback/feedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feedback/log_upload.cpp)
target_compile_options(velmora_feedback PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_feedback
  PUBLIC velmora_app_state velmora_shell nlohmann_json::nlohmann_json
  PRIVATE velmora_core velmora_crash_reporting velmora_diagnostics velmora_env velmora_store)
if(VELMORA_LOG_UPLOAD_URL)
  target_compile_definitions(velmora_feedback PRIVATE VELMORA_LOG_UPLOAD_URL="${VELMORA_LOG_UPLOAD_URL}")
endif()
if(VELMORA_LOG_UPLOAD_SECRET)
  target_compile_definitions(velmora_feedback PRIVATE VELMORA_LOG_UPLOAD_SECRET="${VELMORA_LOG_UPLOAD_SECRET}")
endif()
list(APPEND VELMORA_MODULES velmora_feedback)
