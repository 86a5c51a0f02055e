# velmora_store: the store's records and their readers (settings, store
# document, account data, probes, login state, history audio), credentials at
# rest and the legacy store streaming (and, later, the store operations).
# Every store/*.cpp belongs to it. See state.cmake for the mutual link.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
file(GLOB velmora_store_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/store/*.cpp)
add_library(velmora_store STATIC ${velmora_store_sources})
target_compile_options(velmora_store PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_store
  PUBLIC velmora_shell velmora_common nlohmann_json::nlohmann_json velmora_state velmora_platform
  PRIVATE OpenSSL::Crypto velmora_lib_base)
list(APPEND VELMORA_MODULES velmora_store)
