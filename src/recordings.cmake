# velmora_recordings: the local recordings of dictations beside the store
# file (the "audio" folder: recovery recordings and history audio), their
# path and name rules, and the clean-up of the audio that deleted or expired
# history records leave behind.
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FLACXX REQUIRED IMPORTED_TARGET flac++)
file(GLOB velmora_recordings_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/recordings/*.cpp)
add_library(velmora_recordings STATIC ${velmora_recordings_sources})
target_compile_options(velmora_recordings PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_recordings
  PUBLIC velmora_common velmora_app_state velmora_records velmora_store velmora_realtime
  PRIVATE velmora_core velmora_startup velmora_history_export nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::FLACXX)
list(APPEND VELMORA_MODULES velmora_recordings)
