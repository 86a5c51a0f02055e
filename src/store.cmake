# velmora_store: the store document and its readers (settings, account data,
# probes), credentials at rest, the legacy store streaming and the store
# operations. Every store/*.cpp belongs to it; the records it shares with the
# command boundary are velmora_records.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
file(GLOB velmora_store_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/store/*.cpp)
add_library(velmora_store STATIC ${velmora_store_sources})
target_compile_options(velmora_store PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_store
  PUBLIC velmora_shell velmora_common nlohmann_json::nlohmann_json velmora_records velmora_platform
  PRIVATE OpenSSL::Crypto velmora_core)
list(APPEND VELMORA_MODULES velmora_store)
