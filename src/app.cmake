# src/app: the composition root: the entry, the setup sequence, the services
# and the command table.
find_package(nlohmann_json 3 REQUIRED)

add_library(velmora_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app/account_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/audio_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/campaign_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/dictation_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/history_delete_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/hot_word_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/personalization_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/history_export_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/history_read_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/island_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/native_helper_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/native_audio_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/recording_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/service_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/telemetry_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/update_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/tray_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app/window_commands.cpp)
target_link_libraries(velmora_app
  PUBLIC velmora_core velmora_app_state velmora_startup velmora_window_lifecycle velmora_app_exit
         velmora_shell velmora_windows velmora_commands nlohmann_json::nlohmann_json
         velmora_personalization velmora_hot_words
  PRIVATE velmora_autostart velmora_crash_reporting velmora_platform velmora_channel velmora_hotkeys velmora_native_helper
          velmora_text_input velmora_mirelle velmora_diagnostics velmora_store velmora_env velmora_history_store velmora_history_export
          velmora_realtime velmora_usage velmora_target_languages velmora_account
          velmora_native_audio velmora_permissions velmora_windows_output_mute velmora_platform_portaudio velmora_output_mute_pulse
          velmora_recordings velmora_history_retry velmora_telemetry velmora_attribution velmora_feedback velmora_sentry_daily_alive velmora_context velmora_updates velmora_tray velmora_campaigns)
target_compile_options(velmora_app PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_app)
