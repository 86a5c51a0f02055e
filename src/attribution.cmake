# velmora_attribution: the attribution report and its three starters.
set(VELMORA_ATTRIBUTION_PRODUCTION_URL "" CACHE STRING "The attribution event service's production address (https, path /market/ad/delivery/web/event)")
set(VELMORA_ATTRIBUTION_TEST_URL "" CACHE STRING "The attribution event service's test address")
add_library(velmora_attribution STATIC ${CMAKE_CURRENT_LIST_DIR}/attribution/attribution_report.cpp)
target_compile_options(velmora_attribution PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_attribution
  PUBLIC velmora_app_state velmora_records velmora_shell
  PRIVATE velmora_core velmora_env velmora_store)
if(VELMORA_ATTRIBUTION_PRODUCTION_URL)
  target_compile_definitions(velmora_attribution PRIVATE VELMORA_ATTRIBUTION_PRODUCTION_URL="${VELMORA_ATTRIBUTION_PRODUCTION_URL}")
endif()
if(VELMORA_ATTRIBUTION_TEST_URL)
  target_compile_definitions(velmora_attribution PRIVATE VELMORA_ATTRIBUTION_TEST_URL="${VELMORA_ATTRIBUTION_TEST_URL}")
endif()
list(APPEND VELMORA_MODULES velmora_attribution)
