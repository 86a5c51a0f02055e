# velmora_native_audio: the native microphone capture (the audio control
# thread, device choice, streams, the 16 kHz framing and the commands'
# payloads), over velmora_platform_audio: the capture layer's interface with
# its scripted source and its PortAudio backend.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_library(velmora_platform_audio STATIC
  ${PROJECT_SOURCE_DIR}/platform/audio_capture.cpp
  ${PROJECT_SOURCE_DIR}/platform/audio_scripted.cpp)
target_include_directories(velmora_platform_audio PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_platform_audio PUBLIC velmora_common Threads::Threads)

# The PortAudio backend, apart so that only the program and the real-device
# tests link the library.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
add_library(velmora_platform_portaudio STATIC ${PROJECT_SOURCE_DIR}/platform/audio_portaudio.cpp)
target_link_libraries(velmora_platform_portaudio PUBLIC velmora_platform_audio PRIVATE PkgConfig::PORTAUDIO)
target_compile_options(velmora_platform_portaudio PRIVATE -Wall -Wextra)
list(APPEND VELMORA_MODULES velmora_platform_portaudio)
target_compile_options(velmora_platform_audio PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_platform_audio)

file(GLOB velmora_native_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/native_audio/*.cpp)
add_library(velmora_native_audio STATIC ${velmora_native_audio_sources})
target_link_libraries(velmora_native_audio
  PUBLIC velmora_platform_audio velmora_shell
  PRIVATE velmora_lib_base velmora_diagnostics velmora_env OpenSSL::Crypto)
target_compile_options(velmora_native_audio PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_native_audio)

