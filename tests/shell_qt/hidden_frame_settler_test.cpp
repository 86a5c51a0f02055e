// A web view's page widget asked to render while its window is hidden: Qt drops that render,
// which leaves a frame the engine's compositor handed over untaken; the settler renders it off
// screen, and never for a widget never shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "shell/qt/hidden_frame_settler.h"
#include "tests/support/runtime_dir.h"

namespace {

using velmora::shell::qt::HiddenFrameSettler;

// Counts the scene syncs that reach it: the engine's page item takes its frame in the same call.
class SyncCounter final : public QQuickItem {
 public:
  SyncCounter() { setFlag(ItemHasContents); }
  int syncs = 0;

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
    ++syncs;
    return old;
  }
};

// Counts the timer events the widget is sent: its batched render request ends in one.
class TimerEvents final : public QObject {
 public:
  int seen = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Timer) ++seen;
    return false;
  }
};

bool wait_for(const std::function<bool()>& condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct Window {
  std::unique_ptr<QWidget> view = std::make_unique<QWidget>();
  QQuickWidget* page = new QQuickWidget();
  SyncCounter* item = new SyncCounter();
  TimerEvents timers;

  explicit Window(bool settled) {
    auto* layout = new QVBoxLayout(view.get());
    layout->addWidget(page);
    item->setSize(QSizeF(100, 100));
    // A visual parent deletes nothing: the content item owns the counter as well as showing it.
    item->setParentItem(page->quickWindow()->contentItem());
    item->setParent(page->quickWindow()->contentItem());
    page->installEventFilter(&timers);
    view->resize(200, 200);
    if (settled) new HiddenFrameSettler(view.get());
  }

  // Asks for a render, lets the widget's batching timer fire and whatever that queued run.
  void request_render() {
    const int before = timers.seen;
    item->update();
    ASSERT_TRUE(wait_for([&] { return timers.seen > before; }));
    QCoreApplication::processEvents();
  }

  void show() {
    view->show();
    ASSERT_TRUE(wait_for([&] { return item->syncs > 0 && page->isVisible(); }));
  }
};

TEST(HiddenFrameSettler, RendersOnceWhenAHiddenShownWidgetIsAskedTo) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "with the settler" : "without it, as Qt does");
    Window window(settled);
    window.show();
    window.view->hide();
    const int before = window.item->syncs;
    window.request_render();
    EXPECT_EQ(window.item->syncs, before + (settled ? 1 : 0));
  }
}

TEST(HiddenFrameSettler, LeavesAWidgetNeverShownAlone) {
  Window window(true);
  window.request_render();
  EXPECT_EQ(window.item->syncs, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto runtime = velmora::testing::own_runtime_dir_unless_set();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
