# velmora_sentry_daily_alive: the daily crash-reporting heartbeat.
add_library(velmora_sentry_daily_alive STATIC ${CMAKE_CURRENT_LIST_DIR}/sentry_daily_alive/daily_heartbeat.cpp)
target_compile_options(velmora_sentry_daily_alive PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_sentry_daily_alive
  PUBLIC velmora_app_state velmora_shell
  PRIVATE velmora_core velmora_crash_reporting velmora_store)
list(APPEND VELMORA_MODULES velmora_sentry_daily_alive)
