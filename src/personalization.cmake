# velmora_personalization: the correction records, the outbox with its file
# writing and compaction, and the upload worker.
file(GLOB velmora_personalization_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/personalization/*.cpp)
add_library(velmora_personalization STATIC ${velmora_personalization_sources})
target_compile_options(velmora_personalization PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_personalization
  PUBLIC velmora_common velmora_records velmora_hot_words velmora_realtime
  PRIVATE velmora_core velmora_store)
list(APPEND VELMORA_MODULES velmora_personalization)
