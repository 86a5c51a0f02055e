#include "shell/qt/hidden_frame_settler.h"

#include <QEvent>
#include <QPointer>
#include <QQuickWidget>
#include <QVariant>
#include <QWidget>

namespace velmora::shell::qt {
namespace {

// Set on a widget once it has been on screen: one that never was has never been handed a frame.
constexpr char kShownOnce[] = "velmoraShownOnce";
// Off-screen renders since the widget was last hidden. The frames in flight at a hide come one
// at a time and end once the compositor knows the window is hidden; a widget that kept asking
// for renders for another reason must not be rendered off screen without end.
constexpr char kHiddenRenders[] = "velmoraHiddenRenders";
constexpr int kMostHiddenRenders = 4;

}  // namespace

HiddenFrameSettler::HiddenFrameSettler(QWidget* view) : QObject(view) {
  view->installEventFilter(this);
}

void HiddenFrameSettler::watch(QObject* child) {
  // Installing again only moves the filter to the front, so a widget seen twice is filtered once.
  if (auto* widget = qobject_cast<QQuickWidget*>(child)) widget->installEventFilter(this);
}

bool HiddenFrameSettler::eventFilter(QObject* watched, QEvent* event) {
  auto* view = static_cast<QWidget*>(parent());
  if (watched == view) {
    // The widget the engine shows the page in is polished when it is first shown, before its own
    // show event; at the view's show every widget in it has been shown with it.
    if (event->type() == QEvent::ChildPolished || event->type() == QEvent::Show) {
      for (QQuickWidget* widget : view->findChildren<QQuickWidget*>()) {
        watch(widget);
        if (event->type() == QEvent::Show) widget->setProperty(kShownOnce, true);
      }
    }
    return false;
  }
  auto* widget = qobject_cast<QQuickWidget*>(watched);
  if (widget == nullptr) return false;
  if (event->type() == QEvent::Show) {
    widget->setProperty(kShownOnce, true);
    widget->setProperty(kHiddenRenders, 0);
  } else if (event->type() == QEvent::Timer && !widget->isVisible() && widget->property(kShownOnce).toBool()) {
    const int renders = widget->property(kHiddenRenders).toInt();
    if (renders >= kMostHiddenRenders) return false;
    widget->setProperty(kHiddenRenders, renders + 1);
    // The widget batches render requests behind a short timer and drops the render when that
    // timer finds it hidden. Render it off screen once its own handler is done.
    QMetaObject::invokeMethod(
        widget,
        [widget = QPointer<QQuickWidget>(widget)] {
          if (widget && !widget->isVisible()) widget->grabFramebuffer();
        },
        Qt::QueuedConnection);
  }
  return false;
}

}  // namespace velmora::shell::qt
