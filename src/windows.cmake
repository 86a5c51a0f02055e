# src/windows: the window set, the main and settings windows, the overlay
# placement registry and the recorder overlay with its page's commands.

# The icon group the Windows programs carry (resource 32512), compiled in.
set(velmora_icon_source ${PROJECT_SOURCE_DIR}/resources/velmora.ico)
set(velmora_icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/velmora_icon_group.cpp)
file(READ ${velmora_icon_source} velmora_icon_hex HEX)
string(LENGTH "${velmora_icon_hex}" velmora_icon_hex_length)
math(EXPR velmora_icon_size "${velmora_icon_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," velmora_icon_bytes "${velmora_icon_hex}")
file(CONFIGURE OUTPUT ${velmora_icon_cpp} CONTENT
"#include <cstddef>
#include <cstdint>
namespace velmora::windows {
extern const std::uint8_t kApplicationIconGroup[] = {${velmora_icon_bytes}};
extern const std::size_t kApplicationIconGroupSize = ${velmora_icon_size};
}  // namespace velmora::windows
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velmora_icon_source})

add_library(velmora_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/windows/app_icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/island_notice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/language_picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/overlay_placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/recorder_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/recorder_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/settings_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/window_set.cpp
  ${velmora_icon_cpp})
target_include_directories(velmora_windows PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmora_windows
  PUBLIC velmora_app_state velmora_shell velmora_common
  PRIVATE velmora_context velmora_core velmora_startup velmora_autostart velmora_window_lifecycle nlohmann_json::nlohmann_json)
target_compile_options(velmora_windows PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_windows)
