# The native capture's figures (bench_native_audio): press to capture
# running, the frame path's latency and the CPU per second of audio.
add_executable(bench_native_audio ${CMAKE_CURRENT_LIST_DIR}/bench_native_audio.cpp)
# The private PulseAudio server of the real-device tests serves here too.
target_link_libraries(bench_native_audio PRIVATE velmora_app velmora_native_audio velmora_platform_portaudio native_audio_real_support)
