# velmora_realtime: the speech service client's signing, signed parameters,
# error object, realtime ticket and the authenticated request they share.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)
add_library(velmora_realtime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/realtime/authenticated_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/realtime_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/service_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/signing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/ticket.cpp)
target_compile_options(velmora_realtime PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_realtime
  PUBLIC velmora_common velmora_shell velmora_env velmora_app_state
  PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json)
list(APPEND VELMORA_MODULES velmora_realtime)
