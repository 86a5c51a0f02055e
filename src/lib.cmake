# src/lib: the entry, the setup sequence and the command table (velmora_lib),
# over a base of what every module of the core uses (velmora_lib_base: the
# log front, the task runtime, build facts), which depends on no module of
# the core.
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

add_library(velmora_lib_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/runtime.cpp)
target_link_libraries(velmora_lib_base
  PUBLIC velmora_common Threads::Threads
  PRIVATE velmora_diagnostics)
target_include_directories(velmora_lib_base PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velmora_lib_base PRIVATE -Wall -Wextra)

add_library(velmora_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/audio_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/history_delete_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/history_export_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/history_read_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/native_audio_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib/setup.cpp)
target_link_libraries(velmora_lib
  PUBLIC velmora_lib_base velmora_app_state velmora_startup velmora_window_lifecycle velmora_app_exit
         velmora_shell nlohmann_json::nlohmann_json
  PRIVATE velmora_autostart velmora_channel velmora_diagnostics velmora_store velmora_env velmora_history_store velmora_history_export
          velmora_native_audio velmora_permissions velmora_windows_output_mute velmora_platform_portaudio velmora_output_mute_pulse
          $<TARGET_NAME_IF_EXISTS:velmora_recordings> $<TARGET_NAME_IF_EXISTS:velmora_updates>)
target_compile_options(velmora_lib PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_lib)
