# src/commands: dictation control: the dictation session and its recorder
# status, the lifecycle commands, the shortcut trigger and capture mode, the
# held recorder events and notices, the ask result and clipboard writes, the
# completion with its paste delivery, and the failure recording.
find_package(ICU REQUIRED COMPONENTS uc)
add_library(velmora_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands/asio_timers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/completion_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/dictation_completion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/dictation_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/dictation_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/dictation_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/paste_telemetry.cpp)
target_link_libraries(velmora_commands
  PUBLIC velmora_core velmora_app_state velmora_shell velmora_records velmora_permissions velmora_native_helper
         velmora_mirelle velmora_store
  PRIVATE velmora_history_store velmora_startup ICU::uc)
target_compile_options(velmora_commands PRIVATE -Wall -Wextra -Wpedantic)

list(APPEND VELMORA_MODULES velmora_commands)
