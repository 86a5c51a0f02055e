#pragma once

#include <QObject>

class QEvent;
class QWidget;

namespace velmora::shell::qt {

// Completes the frame a web view's compositor hands over just as its window is hidden.
//
// With software compositing the engine's display compositor waits for the widget that shows
// the page to take each drawn frame, and the widget takes it only when it next renders. A
// hidden widget skips that render, so a frame drawn in the moment before a hide (the main
// window closed while its page still repaints) is never taken. The compositor then waits for
// good and wakes 60 times a second until the window is shown again. When such a widget is
// asked to render while hidden, this renders it off screen once, which takes the frame.
//
// Installed on a web view window; it follows the widgets the engine puts into it (a new one
// comes with each renderer).
class HiddenFrameSettler final : public QObject {
 public:
  explicit HiddenFrameSettler(QWidget* view);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* child);
};

}  // namespace velmora::shell::qt
