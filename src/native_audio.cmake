# velmora_native_audio: the native microphone capture (the audio control
# thread, device choice, streams, the 16 kHz framing and the commands'
# payloads), over the capture layer of platform/ (audio_capture.h).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

file(GLOB velmora_native_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/native_audio/*.cpp)
add_library(velmora_native_audio STATIC ${velmora_native_audio_sources})
target_link_libraries(velmora_native_audio
  PUBLIC velmora_platform velmora_shell
  PRIVATE velmora_core velmora_diagnostics OpenSSL::Crypto)
target_compile_options(velmora_native_audio PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_native_audio)

