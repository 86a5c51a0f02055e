# src/campaigns: campaign items of the runtime JSON store (launch pop-up, homepage activity)
# and the time and link rules they share.
find_package(nlohmann_json 3 REQUIRED)
add_library(velmora_campaigns STATIC ${CMAKE_CURRENT_LIST_DIR}/campaigns/campaigns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/campaigns/launch_popup.cpp)
target_include_directories(velmora_campaigns PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmora_campaigns
  PUBLIC velmora_app_state velmora_common velmora_records velmora_store nlohmann_json::nlohmann_json PRIVATE velmora_env)
target_compile_options(velmora_campaigns PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_campaigns)
