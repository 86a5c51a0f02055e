/*
 * Supplies the program's identity and its two window descriptions as plain values, built afresh on
 * each call. Neither function creates a window or keeps state.
 */
#include "app_context.h"

namespace velmora {

shell::AppIdentity app_identity() { return {"OrvaneVelmora", "1.1.0", "com.velmora"}; }

std::vector<shell::WindowDescription> configured_windows() {
  shell::WindowDescription main;
  main.label = "main";
  main.url = "index.html";
  main.title = "OrvaneVelmora";
  main.size = {880, 600};
  main.min_size = shell::LogicalSize{880, 600};
  main.visible = false;
  main.centered = true;
  main.background = shell::Rgba{0xF3, 0xF4, 0xF5, 0xFF};
  // Drops reach the page: the vocabulary page takes a dropped text file.
  main.native_drag_drop = false;

  // Starts as a copy of main, so what is not set again below carries over: settings too begins
  // hidden and centered.
  shell::WindowDescription settings = main;
  settings.label = "settings";
  settings.url = "index.html?settingsWindow=1";
  settings.title = "OrvaneVelmora设置";
  settings.size = {663, 434};
  settings.min_size = shell::LogicalSize{620, 420};
  settings.background = shell::Rgba{0xFF, 0xFF, 0xFF, 0xFF};
  settings.native_drag_drop = true;

  return {main, settings};
}

}  // namespace velmora
