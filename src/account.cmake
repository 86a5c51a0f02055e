# velmora_account: the login state with its generation guard and task scope,
# the login state commands and transitions, and the account service requests
# with the login cookie bridge.
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
file(GLOB velmora_account_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/account/*.cpp)
add_library(velmora_account STATIC ${velmora_account_sources})
target_compile_options(velmora_account PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_account
  PUBLIC velmora_account_cookies velmora_app_state velmora_records velmora_store
  PRIVATE velmora_diagnostics velmora_startup velmora_env nlohmann_json::nlohmann_json OpenSSL::Crypto)
list(APPEND VELMORA_MODULES velmora_account)
