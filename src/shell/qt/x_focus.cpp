/*
 * Moves the X keyboard focus with raw xcb requests on Qt's own connection, once blocking queries
 * have found the root window, no window manager and a viewable window. A failed root or map-state
 * query ends the attempt; a failed manager query counts as no manager.
 */
#include "shell/qt/x_focus.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <memory>

namespace velmora::shell::qt {
namespace {

// xcb replies are malloc'ed and owned by the caller, hence free and not delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_window_t root_of(xcb_connection_t* connection, xcb_window_t window) {
  // With no error pointer given, a failed request shows up only as a null reply.
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  return geometry ? geometry->root : XCB_WINDOW_NONE;
}

// A window manager of today names its check window on the root window.
bool window_manager_present(xcb_connection_t* connection, xcb_window_t root) {
  static constexpr char kName[] = "_NET_SUPPORTING_WM_CHECK";
  // The 1 asks only for an existing atom, so an unknown name yields XCB_ATOM_NONE.
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
  // The length is in bytes: one 32-bit window id makes 4, a missing property 0.
  return property && property->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(property.get()) >= 4;
}

bool viewable(xcb_connection_t* connection, xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
  // Viewable means the ancestors are mapped too; the server refuses focus to other windows.
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

void focus_now_without_window_manager(QWidget& window) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return;  // another platform (Wayland, offscreen)
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  if (connection == nullptr || id == XCB_WINDOW_NONE) return;
  const xcb_window_t root = root_of(connection, id);
  if (root == XCB_WINDOW_NONE || window_manager_present(connection, root) || !viewable(connection, id)) return;
  xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
  // No reply is awaited, so without the flush the request could stay buffered.
  xcb_flush(connection);
}

}  // namespace velmora::shell::qt
