# velmora_telemetry: usage events and their batches, the sender and the
# system information.
find_package(nlohmann_json 3 REQUIRED)
set(VELMORA_LOG_SERVICE_URL "" CACHE STRING "The application log service's address (https, path /appapi/log)")
add_library(velmora_telemetry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/telemetry/batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telemetry/sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telemetry/system_info.cpp)
target_compile_options(velmora_telemetry PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_telemetry
  PUBLIC velmora_app_state velmora_store velmora_shell nlohmann_json::nlohmann_json
  PRIVATE velmora_attribution velmora_channel velmora_core velmora_crash_reporting velmora_env velmora_platform)
if(VELMORA_LOG_SERVICE_URL)
  target_compile_definitions(velmora_telemetry PRIVATE VELMORA_LOG_SERVICE_URL="${VELMORA_LOG_SERVICE_URL}")
endif()
list(APPEND VELMORA_MODULES velmora_telemetry)
