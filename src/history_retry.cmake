# velmora_history_retry: re-running a failed history record on the speech
# service (its generation, or the recovery of its transcript from the local
# recording), with the preparation that gives a record its session identity.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB velmora_history_retry_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/history_retry/*.cpp)
add_library(velmora_history_retry STATIC ${velmora_history_retry_sources})
target_compile_options(velmora_history_retry PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_history_retry
  PUBLIC velmora_common velmora_app_state velmora_records velmora_store velmora_realtime velmora_recordings
  PRIVATE velmora_core nlohmann_json::nlohmann_json)
list(APPEND VELMORA_MODULES velmora_history_retry)
