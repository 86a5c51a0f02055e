# The Linux backends of platform/'s services: data protection under a
# per-user key file, the registry stand-in, XDG autostart and folders,
# dlopen, xdg-open, child processes (Windows programs through Wine) and the
# client of the Win32 host.
target_sources(velmora_platform PRIVATE
  child_process_linux.cpp
  data_protection_key_file_linux.cpp
  dynamic_library_linux.cpp
  file_registry_linux.cpp
  installer_launcher_linux.cpp
  known_folders_linux.cpp
  uri_opener_linux.cpp
  win32_host_client_linux.cpp
  xdg_autostart_linux.cpp
)

# Audio capture on PortAudio, playback endpoints on PulseAudio.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
# ALSA's and JACK's own libraries, for their error handlers (PortAudio's hosts over them print
# their diagnostics to standard error otherwise).
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
add_library(velmora_platform_portaudio STATIC audio_portaudio_linux.cpp)
target_link_libraries(velmora_platform_portaudio PUBLIC velmora_platform
  PRIVATE PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::JACK)
target_compile_options(velmora_platform_portaudio PRIVATE -Wall -Wextra)
add_library(velmora_output_mute_pulse STATIC output_mute_pulse_linux.cpp)
target_link_libraries(velmora_output_mute_pulse PUBLIC velmora_platform PRIVATE PkgConfig::LIBPULSE)
target_compile_options(velmora_output_mute_pulse PRIVATE -Wall -Wextra)

add_library(velmora_platform_system INTERFACE)
target_link_libraries(velmora_platform_system INTERFACE velmora_platform_portaudio velmora_output_mute_pulse)
