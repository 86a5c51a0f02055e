# velmora_feedback: the feedback submission and the diagnostic log upload.
# The upload's signing secret is a build setting and never in the sources.
find_package(nlohmann_json 3 REQUIRED)
set(VELMORA_LOG_UPLOAD_URL "" CACHE STRING "The client-log upload service's address (https, path /client/upload)")
# Like the update request's signing key: a test build without one gets a
# random secret, which the tests' upload stand-in checks signatures against.
velmora_build_secret(VELMORA_LOG_UPLOAD_SECRET 32 "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
  log-upload-secret.txt "The client-log upload signing secret (32 ASCII letters and digits)")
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
