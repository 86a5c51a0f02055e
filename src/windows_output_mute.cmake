# velmora_windows_output_mute: muting other playback while recording (the
# shared worker and its registry), over platform/output_mute.h; the fake
# endpoint table is in velmora_platform_fakes.
add_library(velmora_windows_output_mute STATIC ${CMAKE_CURRENT_SOURCE_DIR}/windows_output_mute/output_mute.cpp)
target_link_libraries(velmora_windows_output_mute
  PUBLIC velmora_common Threads::Threads
  PRIVATE velmora_diagnostics)
target_include_directories(velmora_windows_output_mute PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_compile_options(velmora_windows_output_mute PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_windows_output_mute)

