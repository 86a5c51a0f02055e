# velmora_history_store: the per-account history database (SQLite 3 through
# our own thin wrapper, ICU for the search function's case mapping and the
# visible-character count, simdjson for the search function's reading of the
# stored records).
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(simdjson REQUIRED)
add_library(velmora_history_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/history_store/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_store/history_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_store/history_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_store/history_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_store/history_query_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_store/store_port.cpp)
target_compile_options(velmora_history_store PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_history_store
  PUBLIC velmora_common velmora_records velmora_store
  PRIVATE velmora_env SQLite::SQLite3 ICU::uc simdjson::simdjson)
list(APPEND VELMORA_MODULES velmora_history_store)
