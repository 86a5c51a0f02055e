# velmora_windows_output_mute: muting other playback while recording (the
# shared worker and its registry), over platform/output_mute.h; the fake
# endpoint table builds as velmora_output_mute_fake for the tests only.
add_library(velmora_windows_output_mute STATIC ${CMAKE_CURRENT_SOURCE_DIR}/windows_output_mute/output_mute.cpp)
target_link_libraries(velmora_windows_output_mute
  PUBLIC velmora_common Threads::Threads
  PRIVATE velmora_diagnostics)
target_include_directories(velmora_windows_output_mute PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_compile_options(velmora_windows_output_mute PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_windows_output_mute)

add_library(velmora_output_mute_fake STATIC ${PROJECT_SOURCE_DIR}/platform/output_mute_fake.cpp)
target_include_directories(velmora_output_mute_fake PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_output_mute_fake PUBLIC velmora_common)

# PulseAudio sinks as the playback endpoints (libpulse).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(velmora_output_mute_pulse STATIC ${PROJECT_SOURCE_DIR}/platform/output_mute_pulse.cpp)
target_include_directories(velmora_output_mute_pulse PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_output_mute_pulse PUBLIC velmora_common PRIVATE PkgConfig::LIBPULSE)
target_compile_options(velmora_output_mute_pulse PRIVATE -Wall -Wextra)
list(APPEND VELMORA_MODULES velmora_output_mute_pulse)
