/*
 * Judges from the environment whether Qt will find a display, and whether it should draw in
 * software. missing_display only reads variables and looks for a socket file, while
 * probe_x_direct_rendering and XConnectionHold open real connections to the X server.
 * software_rendering_settings gets its probe as a parameter and returns variables for the caller
 * to set; it changes nothing itself.
 */
#include "shell/display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora::shell {
namespace {

// An unset variable and an empty one look the same to the callers, which test for empty only.
std::string value_of(const EnvironmentLookup& environment, const char* name) {
  auto value = environment(name);
  return value.has_value() ? *value : std::string();
}

// ":N" or ":N.S" names a local X server, whose socket is /tmp/.X11-unix/XN;
// any other form (host:N, a launchd path) is left to Qt.
std::optional<std::filesystem::path> local_x_socket(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return std::nullopt;
  // For ":10.0" the dot is at 3, so two characters are taken: "10". Without a dot, npos - 1 is
  // still longer than any name and the rest is taken. ":.0" gives an empty number, refused below.
  const std::string number = display.substr(1, display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::filesystem::path("/tmp/.X11-unix") / ("X" + number);
}

}  // namespace

std::optional<std::string> missing_display(const EnvironmentLookup& environment) {
  const std::string platform = value_of(environment, "QT_QPA_PLATFORM");
  // offscreen, minimal, vnc, ...: Qt needs no display server for those.
  if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland")) return std::nullopt;
  // A named Wayland display is taken as present without trying it.
  if (!value_of(environment, "WAYLAND_DISPLAY").empty()) return std::nullopt;
  const std::string display = value_of(environment, "DISPLAY");
  const std::string hint =
      "; start velmora inside a desktop session, or without one through scripts/run (which gives it a virtual "
      "display of its own, Xvfb)";
  if (display.empty()) return "velmora: no display to open its windows on (DISPLAY is not set)" + hint;
  if (auto socket = local_x_socket(display)) {
    // With an error code, exists does not throw; a failed look counts as no socket.
    std::error_code ignored;
    if (!std::filesystem::exists(*socket, ignored))
      return "velmora: the display " + display + " does not answer (no " + socket->string() + ")" + hint;
  }
  return std::nullopt;
}

XConnectionHold::XConnectionHold(const std::string& display) {
  // xcb_connect would read an empty name as the DISPLAY variable and so connect after all.
  if (display.empty()) return;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb reports failure through a connection object in an error state, which must still be
  // disconnected to free it.
  if (connection != nullptr && xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    connection = nullptr;
  }
  connection_ = connection;
}

XConnectionHold::~XConnectionHold() {
  if (connection_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

XDirectRendering probe_x_direct_rendering(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
    if (connection != nullptr) xcb_disconnect(connection);
    return XDirectRendering::unknown;
  }
  XDirectRendering answer = XDirectRendering::unknown;
  // If the connection breaks here the reply is null and the answer stays unknown, not absent.
  xcb_list_extensions_reply_t* reply = xcb_list_extensions_reply(connection, xcb_list_extensions(connection), nullptr);
  if (reply != nullptr) {
    answer = XDirectRendering::absent;
    for (xcb_str_iterator_t name = xcb_list_extensions_names_iterator(reply); name.rem > 0; xcb_str_next(&name)) {
      // Names in the reply are not zero-terminated, so the length has to be given.
      const std::string_view extension(xcb_str_name(name.data), static_cast<std::size_t>(xcb_str_name_length(name.data)));
      if (extension == "DRI3" || extension == "DRI2" || extension == "NV-GLX") answer = XDirectRendering::offered;
    }
    // xcb allocates replies with malloc and leaves freeing them to the caller.
    std::free(reply);
  }
  xcb_disconnect(connection);
  return answer;
}

std::vector<std::pair<std::string, std::string>> software_rendering_settings(const EnvironmentLookup& environment,
                                                                             const XDirectRenderingProbe& probe) {
  const std::string platform = value_of(environment, "QT_QPA_PLATFORM");
  if (!platform.empty() && !platform.starts_with("xcb")) return {};
  // Wayland counts only when no platform is chosen; with xcb set explicitly, the X server is still
  // asked.
  if (platform.empty() && !value_of(environment, "WAYLAND_DISPLAY").empty()) return {};
  if (!value_of(environment, "QT_XCB_GL_INTEGRATION").empty() || !value_of(environment, "QT_QUICK_BACKEND").empty()) {
    return {};
  }
  const std::string display = value_of(environment, "DISPLAY");
  // The probe comes last because it connects to the server. An unknown answer leaves Qt's defaults
  // alone.
  if (display.empty() || probe(display) != XDirectRendering::absent) return {};
  return {{"QT_XCB_GL_INTEGRATION", "none"}, {"QT_QUICK_BACKEND", "software"}};
}

}  // namespace velmora::shell
