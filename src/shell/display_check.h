#pragma once

// Whether the windowing system can be reached before the Qt backend starts:
// without a display Qt aborts the process with a message about reinstalling
// the application, which tells the user nothing.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::shell {

// None when a display (or a Qt platform that needs none) is there; otherwise
// the message to print before exiting.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> missing_display(const EnvironmentLookup& environment);

// What an X server offers for OpenGL: direct rendering (DRI2, DRI3, or the
// NVIDIA driver's own GLX) means a GPU behind it; without, Mesa draws every
// frame on the processor and Qt's GL set-up only costs start-up time.
enum class XDirectRendering { offered, absent, unknown };
using XDirectRenderingProbe = std::function<XDirectRendering(const std::string& display)>;

// Asks the X server named by `display` for its extensions (unknown when it
// cannot be reached).
XDirectRendering probe_x_direct_rendering(const std::string& display);

// An X connection held open while Qt starts. An X server resets when its
// last client leaves, and refuses connections during the reset: on a fresh
// server (Xvfb under scripts/run or a test) the probe's connection would be
// that last client, and Qt's own, a moment later, could fail. Nothing is held
// for a display that is not a reachable X server.
class XConnectionHold {
 public:
  explicit XConnectionHold(const std::string& display);
  ~XConnectionHold();
  XConnectionHold(const XConnectionHold&) = delete;
  XConnectionHold& operator=(const XConnectionHold&) = delete;
  bool held() const { return connection_ != nullptr; }

 private:
  void* connection_ = nullptr;
};

// The environment settings that put Qt on software rendering, to be set
// before Qt starts: none on a display with a GPU, on Wayland, on a platform
// without a display, or when the user has chosen either setting already.
std::vector<std::pair<std::string, std::string>> software_rendering_settings(const EnvironmentLookup& environment,
                                                                             const XDirectRenderingProbe& probe);

}  // namespace velmora::shell
