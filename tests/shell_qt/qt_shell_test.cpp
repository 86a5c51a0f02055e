// The Qt backend against the window system of a virtual display. Page calls
// and events through the bridge are covered end to end by tests/e2e.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "commands/dictation_control.h"
#include "shell/qt/bridge_object.h"
#include "shell/qt/qt_shell.h"
#include "windows/app_icon.h"
#include "windows/window_set.h"
#include "tests/support/local_http_server.h"
#include "tests/support/shell_loop.h"
#include "tests/support/runtime_dir.h"

namespace {

using namespace velmora::shell;
using namespace std::chrono_literals;

int g_argc = 1;
char g_name[] = "shell_qt_tests";
char* g_argv[] = {g_name, nullptr};
Shell* g_shell = nullptr;

WindowDescription window_named(const std::string& label, const std::string& url = "index.html") {
  WindowDescription description;
  description.label = label;
  description.url = url;
  description.title = label;
  description.visible = false;
  description.size = {400, 300};
  return description;
}

// Runs the event loop until `done` holds or the time is up.
class Loop {
 public:
  explicit Loop(Shell& shell) : shell_(shell) {}

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return velmora::test_support::run_shell_until(shell_, done, limit);
  }

 private:
  Shell& shell_;
};

// What the bridge of a window's page sends it, as the page gets it: the
// messages of this test (those naming "test:", channel 7 or call "c1").
class PageMessages {
 public:
  explicit PageMessages(const std::string& label) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->windowTitle() != QString::fromStdString(label)) continue;
      for (auto* bridge : widget->findChildren<velmora::shell::qt::BridgeObject*>()) {
        bridge_ = bridge;
        QObject::connect(bridge, &velmora::shell::qt::BridgeObject::message, &context_, [this](const QString& text) {
          const std::string message = text.toStdString();
          for (const char* ours : {"\"test:", "\"channel\":7,", "\"id\":\"c1\""}) {
            if (message.find(ours) != std::string::npos) {
              messages.push_back(message);
              return;
            }
          }
        });
      }
    }
  }
  velmora::shell::qt::BridgeObject* bridge() const { return bridge_; }

  std::vector<std::string> messages;

 private:
  QObject context_;
  velmora::shell::qt::BridgeObject* bridge_ = nullptr;
};

class QtBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = g_shell;
    shell->on_window_event([this](const WindowEvent& event) { window_events.push_back(event); });
    shell->on_page_load([this](const PageLoadEvent& event) { page_loads.push_back(event); });
  }
  void TearDown() override {
    for (const auto& label : shell->window_labels()) (void)shell->close(label);
    Loop(*shell).run_until([this] { return shell->window_labels().empty(); });
    shell->on_window_event(nullptr);
    shell->on_page_load(nullptr);
  }

  Shell* shell = nullptr;
  std::vector<WindowEvent> window_events;
  std::vector<PageLoadEvent> page_loads;
};

TEST_F(QtBackend, CreatesHiddenWindowsByLabel_AndShowsAndHidesThem) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(shell->is_visible("main").value());

  ASSERT_TRUE(shell->show("main").has_value());
  EXPECT_TRUE(shell->is_visible("main").value());
  ASSERT_TRUE(shell->hide("main").has_value());
  EXPECT_FALSE(shell->is_visible("main").value());

  auto duplicate = shell->create_window(window_named("main"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "a window labelled main already exists");
}

TEST_F(QtBackend, AnswersUnknownLabels_WithAnError) {
  EXPECT_EQ(shell->show("ghost").error().message, "no window labelled ghost");
  EXPECT_EQ(shell->is_fullscreen("ghost").error().code, ErrorCode::not_found);
  EXPECT_FALSE(shell->emit_to("ghost", "x", "null").has_value());
  EXPECT_FALSE(shell->channel("ghost", 1).send("1").has_value());
  EXPECT_FALSE(shell->close("ghost").has_value());
}

TEST_F(QtBackend, LoadsTheEmbeddedPage_AndReportsStartedThenFinished) {
  ASSERT_TRUE(shell->create_window(window_named("settings", "index.html?settingsWindow=1")).has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] {
    return !page_loads.empty() && page_loads.back().stage == PageLoadStage::finished;
  }));
  ASSERT_GE(page_loads.size(), 2u);
  EXPECT_EQ(page_loads.front().stage, PageLoadStage::started);
  EXPECT_EQ(page_loads.back().label, "settings");
  EXPECT_EQ(page_loads.back().url, "velmora://localhost/index.html?settingsWindow=1");
  EXPECT_TRUE(shell->emit_to("settings", "settings:changed", R"({"theme":"dark"})").has_value());
}

// What a script on a window's page answers, run as the program's own code runs (no user gesture).
std::optional<std::string> page_answer(const std::string& title, const QString& script, Shell& shell) {
  QWebEngineView* view = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == QString::fromStdString(title)) view = qobject_cast<QWebEngineView*>(widget);
  }
  if (view == nullptr) return std::nullopt;
  std::optional<std::string> answer;
  view->page()->runJavaScript(script, [&answer](const QVariant& value) { answer = value.toString().toStdString(); });
  if (!Loop(shell).run_until([&] { return answer.has_value(); })) return std::nullopt;
  return answer;
}

// The recorder's cues and capture start from a shortcut pressed in another program, with no
// gesture on the page: the engine's rule for the web would keep its audio suspended.
TEST_F(QtBackend, AnOwnPagesAudioRuns_WithoutAUserGesture) {
  ASSERT_TRUE(shell->create_window(window_named("recorder", "index.html?overlay=1")).has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] {
    return !page_loads.empty() && page_loads.back().stage == PageLoadStage::finished;
  }));
  ASSERT_EQ(page_answer("recorder", "window.__audio = new AudioContext(); window.__audio.state", *shell).value_or(""),
            "running");
}

TEST_F(QtBackend, ReportsFullscreenChanges_ThroughASizeChange) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  window_events.clear();
  auto resized = [this] {
    for (const auto& event : window_events) {
      if (event.kind == WindowEventKind::resized) return true;
    }
    return false;
  };
  ASSERT_TRUE(shell->set_fullscreen("main", true).has_value());
  ASSERT_TRUE(Loop(*shell).run_until(resized));
  EXPECT_TRUE(shell->is_fullscreen("main").value());
  ASSERT_TRUE(shell->set_fullscreen("main", false).has_value());
  EXPECT_TRUE(Loop(*shell).run_until([this] { return !shell->is_fullscreen("main").value(); }));
}

TEST_F(QtBackend, ReportsTheDestroyedWindow_AfterAClose) {
  ASSERT_TRUE(shell->create_window(window_named("recorder")).has_value());
  ASSERT_TRUE(shell->close("recorder").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return !shell->has_window("recorder"); }));
  ASSERT_FALSE(window_events.empty());
  EXPECT_EQ(window_events.back().kind, WindowEventKind::destroyed);
  EXPECT_EQ(window_events.back().label, "recorder");
  // The program closing a window is no close request of the user's.
  for (const auto& event : window_events) EXPECT_NE(event.kind, WindowEventKind::close_requested);
}

TEST_F(QtBackend, CarriesOutCallsFromOtherThreads_OnTheMainThread) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  std::atomic<int> answers{0};
  std::thread worker;
  // Started while the loop runs: outside a run a call from another thread is refused.
  shell->post([&] {
    worker = std::thread([&] {
      if (shell->has_window("main")) ++answers;
      if (shell->show("main").has_value()) ++answers;
      if (shell->is_visible("main").value()) ++answers;
    });
  });
  ASSERT_TRUE(Loop(*shell).run_until([&] { return answers.load() == 3; }));
  worker.join();
}

// At the exit: once the loop has ended no one carries out what another thread
// asks of the main thread. A call the loop left waiting, and any call after,
// is answered with the failure at once instead of waiting for ever (and the
// exit with it, when the thread is one the exit joins).
TEST_F(QtBackend, CallsFromOtherThreads_FailAtOnce_OnceTheLoopHasEnded) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  std::atomic<bool> calling{false};
  std::future<Result<WindowState>> waited;
  shell->post([&] {
    // The loop ends with this task: what is posted meanwhile is not reached.
    QCoreApplication::exit(0);
    // The call comes while this task holds the main thread, or just after the
    // loop has ended: refused either way.
    waited = std::async(std::launch::async, [&] {
      calling = true;
      return shell->window_state("main");
    });
    while (!calling.load()) std::this_thread::yield();
  });
  EXPECT_EQ(shell->run(), 0);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "a call left waiting by the loop never returned";
  auto state = waited.get();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, "the event loop has ended");

  auto later = std::async(std::launch::async, [&] {
    return std::tuple{shell->show("main"), shell->emit_to("main", "x", "null"), shell->channel("main", 1).send("1")};
  });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready) << "a call after the loop waited";
  auto [shown, emitted, sent] = later.get();
  for (const Result<void>* answer : {&shown, &emitted, &sent}) {
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().message, "the event loop has ended");
  }
  // Whether a window is there needs no main thread.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return shell->has_window("main"); }).get());
}

// The capture emits its frames from a thread that must keep pace with the
// microphone: nothing handed over for a page waits for the main thread, and a
// page gets events, broadcasts, channel messages and replies in the order they
// were handed over, whichever thread handed them over.
TEST_F(QtBackend, MessagesForAPage_DoNotWaitForTheMainThread_AndLeaveInTheOrderHandedOver) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->create_window(window_named("settings")).has_value());
  const auto loaded = [this](const std::string& label) {
    return std::any_of(page_loads.begin(), page_loads.end(), [&](const PageLoadEvent& event) {
      return event.label == label && event.stage == PageLoadStage::finished;
    });
  };
  ASSERT_TRUE(Loop(*shell).run_until([&] { return loaded("main") && loaded("settings"); }));
  PageMessages main("main");
  PageMessages settings("settings");
  ASSERT_NE(main.bridge(), nullptr);
  ASSERT_NE(settings.bridge(), nullptr);

  // The main thread is busy (in a task of its loop) while a worker hands its messages over.
  std::future<std::vector<bool>> handed;
  std::optional<bool> at_once;
  shell->post([&] {
    handed = std::async(std::launch::async, [&] {
      std::vector<bool> sent;
      sent.push_back(shell->emit_to("main", "test:one", "1").has_value());
      shell->emit_all("test:two", "2");
      auto channel = shell->channel("main", 7);
      sent.push_back(channel.send("3").has_value());
      sent.push_back(shell->emit_to("main", "test:four", "4").has_value());
      sent.push_back(shell->emit_to("ghost", "test:lost", "5").has_value());
      return sent;
    });
    at_once = handed.wait_for(10s) == std::future_status::ready;
  });
  ASSERT_TRUE(Loop(*shell).run_until([&] { return main.messages.size() >= 4 && !settings.messages.empty(); }));
  EXPECT_EQ(at_once, true) << "a worker's message waited for the main thread";
  EXPECT_EQ(handed.get(), (std::vector<bool>{true, true, true, false})) << "only the missing page is an error";
  EXPECT_EQ(main.messages, (std::vector<std::string>{
                               R"({"kind":"event","event":"test:one","payload":1})",
                               R"({"kind":"event","event":"test:two","payload":2})",
                               R"({"kind":"channel","channel":7,"index":0,"payload":3})",
                               R"({"kind":"event","event":"test:four","payload":4})",
                           }));
  EXPECT_EQ(settings.messages, std::vector<std::string>{R"({"kind":"event","event":"test:two","payload":2})"});

  // A command settled on a worker between two of its events.
  main.messages.clear();
  std::thread worker;
  shell->on_invoke([&](Invocation& invocation) {
    if (invocation.command != "test_settle_later") return false;
    worker = std::thread([this, reply = std::move(invocation.reply)]() mutable {
      (void)shell->emit_to("main", "test:before", "1");
      reply.resolve("2");
      shell->emit_all("test:after", "3");
    });
    return true;
  });
  // Called in the loop, as the page's calls come: the worker's messages must find it running.
  shell->post([&] { EXPECT_EQ(main.bridge()->invoke("c1", "test_settle_later", QJsonObject()), QString()); });
  const bool arrived = Loop(*shell).run_until([&] { return main.messages.size() >= 3; });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(arrived) << testing::PrintToString(main.messages);
  shell->on_invoke(nullptr);
  EXPECT_EQ(main.messages, (std::vector<std::string>{
                               R"({"kind":"event","event":"test:before","payload":1})",
                               R"({"kind":"reply","id":"c1","ok":true,"value":2})",
                               R"({"kind":"event","event":"test:after","payload":3})",
                           }));
}

// As at the exit: the main thread waits for a worker that is reading the
// windows. A plain join there never returns; serving the worker's calls lets it
// finish.
TEST_F(QtBackend, AMainThreadWaitingForAWorker_CarriesOutTheWorkersCallsMeanwhile) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  std::atomic<bool> finished{false};
  std::atomic<int> reads{0};
  bool joined = false;
  shell->post([&] {
    std::thread worker([&] {
      for (int i = 0; i < 20; ++i) {
        if (shell->window_labels() == std::vector<std::string>{"main"}) ++reads;
        if (shell->window_state("main").has_value()) ++reads;
      }
      finished = true;
    });
    shell->serve_until([&] { return finished.load(); });
    worker.join();
    joined = true;
  });
  ASSERT_TRUE(Loop(*shell).run_until([&] { return joined; }));
  EXPECT_EQ(reads.load(), 40);
}

TEST_F(QtBackend, RoundTripsClipboardText) {
  ASSERT_TRUE(shell->write_clipboard_text("语音 velmora ✓").has_value());
  auto text = shell->read_clipboard_text();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), "语音 velmora ✓");
}

// The save dialog as the user answers it: a name typed without an extension gets the default
// one before the dialog closes, a name with one keeps it, and no default adds nothing.
TEST_F(QtBackend, SaveDialog_AddsTheDefaultExtension_ToANameTypedWithoutOne) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  struct Case {
    const char* typed;
    const char* extension;
    const char* saved;
  };
  const Case cases[] = {
      {"chart", "png", "chart.png"},
      {"chart.png", "png", "chart.png"},
      {"notes", "", "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FileDialogOptions options;
    options.title = "Save share image";
    options.default_path = QDir(folder.path()).filePath("share.png").toStdString();
    options.filters.push_back(FileFilter{"PNG image", {"png"}});
    options.default_extension = c.extension;
    // The dialog runs its own loop: the answer is typed once it has come up.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      answer.stop();
      dialog->selectFile(QDir(folder.path()).filePath(QString::fromUtf8(c.typed)));
      // As the user's Save does: the dialog's own accept, which adds the suffix.
      QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answer.start(20);
    auto chosen = shell->save_file_dialog(options);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    ASSERT_TRUE(chosen.value().has_value());
    EXPECT_EQ(*chosen.value(), QDir(folder.path()).filePath(QString::fromUtf8(c.saved)).toStdString());
  }
}

// The ask result's copy: dictation control writes, then reads back what the
// X11 clipboard holds.
TEST_F(QtBackend, DictationClipboardWrite_RoundTripsLineBreaksAndChineseText) {
  class NoTimers final : public velmora::commands::Timers {
   public:
    void after(std::chrono::milliseconds, std::function<void()>) override {}
  } timers;
  velmora::commands::DictationControl control(*shell, timers, velmora::commands::DictationNeighbours{});
  for (const std::string text : {"第一行\n第二行", "line one\r\nline two\n", "语音输入，测试。✓"}) {
    auto written = control.write_clipboard_text(text);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(written.value()) << text;
    auto held = shell->read_clipboard_text();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held.value(), text);
  }
}

TEST_F(QtBackend, RefusesATrayIconThatIsNotAPng) {
  TrayDescription tray;
  tray.tooltip = "OrvaneVelmora";
  tray.icon_png = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(shell->set_tray(tray).has_value());

  QImage image(16, 16, QImage::Format_RGBA8888);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  tray.icon_png.assign(png.begin(), png.end());
  tray.menu = {{"show", "显示主窗口", true, false}, {"", "", true, true}, {"quit", "退出", true, false}};
  EXPECT_TRUE(shell->set_tray(tray).has_value());
}

TEST_F(QtBackend, ReadsTheWindowsState_AndTheScreens) {
  auto description = window_named("settings");
  description.title = "OrvaneVelmora设置";
  description.size = {663, 434};
  description.decorations = false;
  description.maximizable = false;
  ASSERT_TRUE(shell->create_window(description).has_value());
  ASSERT_TRUE(shell->show("settings").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return shell->window_state("settings").value().inner_size.width == 663; }));

  auto state = shell->window_state("settings");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state.value().title, "OrvaneVelmora设置");
  EXPECT_TRUE(state.value().visible);
  EXPECT_FALSE(state.value().decorated);
  EXPECT_FALSE(state.value().maximizable);
  EXPECT_FALSE(state.value().maximized);
  EXPECT_EQ(state.value().inner_size, (PhysicalSize{663, 434}));
  EXPECT_GT(state.value().scale_factor, 0.0);
  EXPECT_EQ(shell->window_state("ghost").error().message, "no window labelled ghost");

  auto monitors = shell->monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_FALSE(monitors.value().empty());
  EXPECT_EQ(monitors.value().front().size, (PhysicalSize{1920, 1080}));
  EXPECT_TRUE(monitors.value().front().primary);
  EXPECT_TRUE(shell->cursor_position().has_value());
}

TEST_F(QtBackend, MinimisesMaximisesAndLetsThePointerPassThrough) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());

  ASSERT_TRUE(shell->toggle_maximize("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return shell->window_state("main").value().maximized; }));
  ASSERT_TRUE(shell->toggle_maximize("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return !shell->window_state("main").value().maximized; }));

  ASSERT_TRUE(shell->set_ignore_cursor_events("main", true).has_value());
  EXPECT_TRUE(shell->window_state("main").value().ignores_cursor_events);
  EXPECT_TRUE(shell->window_state("main").value().visible);
  ASSERT_TRUE(shell->set_ignore_cursor_events("main", false).has_value());
  EXPECT_FALSE(shell->window_state("main").value().ignores_cursor_events);

  ASSERT_TRUE(shell->minimize("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return shell->window_state("main").value().minimized; }));
}

TEST_F(QtBackend, AsksTheProgramBeforeAPageClosesItsWindow) {
  shell->on_window_event([this](const WindowEvent& event) {
    window_events.push_back(event);
    if (event.kind == WindowEventKind::close_requested && event.label == "main") {
      event.close->prevent();
      (void)shell->hide("main");
    }
  });
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->create_window(window_named("ask-result")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());

  ASSERT_TRUE(shell->close_as_user("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return !shell->is_visible("main").value(); }));
  EXPECT_TRUE(shell->has_window("main"));
  bool asked = false;
  for (const auto& event : window_events) asked = asked || event.kind == WindowEventKind::close_requested;
  EXPECT_TRUE(asked);

  // Not prevented: the window goes.
  ASSERT_TRUE(shell->close_as_user("ask-result").has_value());
  EXPECT_TRUE(Loop(*shell).run_until([this] { return !shell->has_window("ask-result"); }));
}

TEST_F(QtBackend, PlacesAndShowsAnOverlayNatively_WithoutTakingTheFocusFromTheWindowBelow) {
  auto target = window_named("main");
  target.size = {600, 400};
  ASSERT_TRUE(shell->create_window(target).has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_focus("main").has_value());
  const std::uint64_t main_handle = shell->native_handle("main").value();
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == main_handle; }));

  // The overlay cannot be resized by the user, yet each placement sets its size: the first one
  // of a run asks for a pill lower than the window was made (it was cut by the screen's edge
  // when the window kept its height), later ones for other sizes.
  ASSERT_TRUE(shell->create_window(velmora::windows::window_description("recorder")).has_value());
  const PhysicalFrame frame{772, 826, 377, 246};
  for (const PhysicalFrame placed : {PhysicalFrame{772, 827, 377, 220}, PhysicalFrame{700, 640, 420, 400}, frame}) {
    SCOPED_TRACE(testing::Message() << placed.width << "x" << placed.height);
    ASSERT_TRUE(shell->set_native_frame("recorder", placed).has_value());
    EXPECT_EQ(shell->native_frame("recorder").value(), placed);
  }
  ASSERT_TRUE(shell->set_native_topmost_visible("recorder", true).has_value());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->is_visible("recorder").value(); }));
  // Give the window system time to hand the focus over, were it going to.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  ASSERT_TRUE(Loop(*shell).run_until([&] { return std::chrono::steady_clock::now() > settle; }));
  EXPECT_EQ(shell->native_frame("recorder").value(), frame);
  const PhysicalFrame shown_lower{772, 827, 377, 220};
  ASSERT_TRUE(shell->set_native_frame("recorder", shown_lower).has_value());
  EXPECT_EQ(shell->native_frame("recorder").value(), shown_lower);
  EXPECT_EQ(shell->foreground_window(), main_handle);
  EXPECT_FALSE(shell->window_state("recorder").value().focused);
  EXPECT_EQ(shell->window_dpi("recorder").value(), 96u);

  ASSERT_TRUE(shell->set_native_topmost_visible("recorder", false).has_value());
  EXPECT_FALSE(shell->is_visible("recorder").value());
  EXPECT_EQ(shell->foreground_window(), main_handle);
}

// Another program's window on the same display, and the X focus as xdotool moves it: at the
// server's current time.
class OtherProgramsWindow {
 public:
  OtherProgramsWindow() : connection_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // In a corner, away from the pointer: no crossing event reaches the program's windows.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 40, 30, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }
  ~OtherProgramsWindow() { xcb_disconnect(connection_); }
  OtherProgramsWindow(const OtherProgramsWindow&) = delete;
  OtherProgramsWindow& operator=(const OtherProgramsWindow&) = delete;

  bool viewable() {
    auto* attributes = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window_), nullptr);
    const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return shown;
  }
  // The server's time, read from the notice of a change to this window's own property.
  xcb_timestamp_t server_time() {
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      const bool property = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
      const xcb_timestamp_t time = property ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
      std::free(event);
      if (property) return time;
    }
    return 0;
  }
  void take_focus() {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }
  xcb_window_t focused() {
    auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const xcb_window_t window = focus != nullptr ? focus->focus : XCB_WINDOW_NONE;
    std::free(focus);
    return window;
  }
  xcb_window_t id() const { return window_; }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

// A second start focuses the main window while another program has the keyboard, on a display
// without a window manager: Qt's own request carries the time of the program's last event,
// older than the other program's focus change, and the X server ignores it.
TEST_F(QtBackend, FocusTakesTheKeyboardFromAnotherProgram_WhoseFocusChangeCameAfterOurLastEvent) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_focus("main").has_value());
  const auto main_handle = static_cast<xcb_window_t>(shell->native_handle("main").value());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == main_handle; }));

  OtherProgramsWindow other;
  ASSERT_TRUE(Loop(*shell).run_until([&] { return other.viewable(); }));
  // The other program's focus change comes later than any event the program has seen.
  const xcb_timestamp_t seen = other.server_time();
  ASSERT_TRUE(Loop(*shell).run_until([&] { return other.server_time() != seen; }));
  other.take_focus();
  ASSERT_EQ(other.focused(), other.id());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == 0; }));

  ASSERT_TRUE(shell->set_focus("main").has_value());
  EXPECT_TRUE(Loop(*shell).run_until([&] { return other.focused() == main_handle; }, 5s))
      << "the X focus stayed on window " << other.focused();
  EXPECT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == main_handle; }));
}

// Whether one of ours is in front is asked as a dictation starts and as its
// text is written back, from threads that must not wait for a busy main one.
TEST_F(QtBackend, TheWindowInFront_IsAnsweredToAWorkerWhileTheMainThreadIsBusy) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_focus("main").has_value());
  const std::uint64_t main_handle = shell->native_handle("main").value();
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == main_handle; }));
  std::future<std::uint64_t> asked;
  std::optional<bool> at_once;
  shell->post([&] {
    asked = std::async(std::launch::async, [&] { return shell->foreground_window(); });
    at_once = asked.wait_for(10s) == std::future_status::ready;
  });
  ASSERT_TRUE(Loop(*shell).run_until([&] { return at_once.has_value(); }));
  EXPECT_EQ(at_once, true) << "the worker waited for the main thread";
  EXPECT_EQ(asked.get(), main_handle);
  ASSERT_TRUE(shell->hide("main").has_value());
  EXPECT_TRUE(Loop(*shell).run_until([&] { return shell->foreground_window() == 0; }));
}

TEST_F(QtBackend, AWindowWithADeactivationHideGoesTheMomentAnotherWindowIsActivated) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->create_window(velmora::windows::window_description("language-picker")).has_value());
  int hidden_now = 0;
  int synced = 0;
  ASSERT_TRUE(shell->hide_on_deactivation("language-picker", [&] { ++hidden_now; }, [&] {
                     ++synced;
                     (void)shell->hide("language-picker");
                   }).has_value());
  ASSERT_TRUE(shell->show("language-picker").has_value());
  ASSERT_TRUE(shell->set_focus("language-picker").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return shell->window_state("language-picker").value().focused; }));

  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_focus("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return synced == 1; }));
  EXPECT_EQ(hidden_now, 1);
  EXPECT_FALSE(shell->is_visible("language-picker").value());
  EXPECT_FALSE(shell->hide_on_deactivation("nowhere", [] {}, [] {}).has_value());
}

TEST_F(QtBackend, ReplacesTheTrayMenuWhole_WithCheckItemsAndSubmenus) {
  TrayDescription tray;
  tray.tooltip = "OrvaneVelmora";
  TrayMenuItem check{"toggle-polish", "语音润色", true, false, true, true, {}};
  TrayMenuItem submenu{"", "语音功能", true, false, false, false, {check}};
  tray.menu = {{"status", "OrvaneVelmora · 就绪", false, false}, {"", "", true, true}, submenu};
  ASSERT_TRUE(shell->set_tray(tray).has_value());
  EXPECT_TRUE(shell->has_tray());
  tray.menu.push_back({"quit", "退出OrvaneVelmora", true, false});
  EXPECT_TRUE(shell->set_tray_menu(tray.menu).has_value());
  EXPECT_TRUE(shell->set_tray_tooltip("OrvaneVelmora正在聆听").has_value());
}

TEST_F(QtBackend, ChangesTheMainWindowsLayout_AsTheOnboardingAsks) {
  ASSERT_TRUE(shell->create_window(velmora::windows::window_description("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());
  ASSERT_TRUE(shell->set_maximizable("main", false).has_value());
  ASSERT_TRUE(shell->set_size("main", {880, 600}).has_value());
  ASSERT_TRUE(shell->set_resizable("main", false).has_value());
  ASSERT_TRUE(shell->center("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return shell->window_state("main").value().inner_size.width == 880; }));
  auto state = shell->window_state("main").value();
  EXPECT_FALSE(state.resizable);
  EXPECT_FALSE(state.maximizable);
  const Monitor screen = shell->monitors().value().front();
  EXPECT_EQ(state.outer_position, (PhysicalPosition{screen.work_area_position.x + (screen.work_area_size.width - 880) / 2,
                                                    screen.work_area_position.y + (screen.work_area_size.height - 600) / 2}));

  ASSERT_TRUE(shell->set_resizable("main", true).has_value());
  ASSERT_TRUE(shell->set_min_size("main", std::nullopt).has_value());
  ASSERT_TRUE(shell->set_physical_size("main", {700, 500}).has_value());
  ASSERT_TRUE(shell->set_position("main", {40, 30}).has_value());
  ASSERT_TRUE(Loop(*shell).run_until([this] { return shell->window_state("main").value().inner_size.width == 700; }));
  EXPECT_EQ(shell->window_state("main").value().outer_position, (PhysicalPosition{40, 30}));

  shell->set_theme(Theme::dark);
  EXPECT_EQ(shell->window_state("main").value().theme, Theme::dark);
  shell->set_theme(Theme::follow_system);
  const auto png = velmora::windows::application_icon_png(32).value();
  EXPECT_TRUE(shell->set_icon("main", {png}).has_value());
  EXPECT_FALSE(shell->set_icon("main", {{1, 2, 3}}).has_value());
}

// A worker emits to every window while holding a lock (the store's, as the
// history archive does) that a command on the main thread is waiting for:
// the emit must not wait for the main thread, or neither ever goes on.
TEST_F(QtBackend, AWorkerEmittingUnderALockTheMainThreadWaitsFor_DoesNotWaitForTheMainThread) {
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  std::timed_mutex store;
  std::atomic<bool> locked{false};
  std::atomic<bool> emitted{false};
  std::thread worker([&] {
    std::lock_guard lock(store);
    locked = true;
    shell->emit_all("history:changed", "[]");
    emitted = true;
  });
  while (!locked.load()) std::this_thread::sleep_for(1ms);
  const bool got = store.try_lock_for(10s);
  if (got) store.unlock();
  EXPECT_TRUE(got) << "the worker's emit waited for the main thread";
  // Either way the worker gets its answer now, so that it can be joined.
  ASSERT_TRUE(Loop(*shell).run_until([&] { return emitted.load(); }));
  worker.join();
}

TEST_F(QtBackend, RunsMainThreadWorkAtOnceOnTheMainThread_AndQueuedFromOthers) {
  int ran = 0;
  bool inline_run = false;
  ASSERT_TRUE(Loop(*shell).run_until([&] {
    if (!inline_run) {
      inline_run = true;
      EXPECT_TRUE(shell->run_on_main([&] { ++ran; }).has_value());
      EXPECT_EQ(ran, 1);
    }
    return true;
  }));
  std::thread other([&] { EXPECT_TRUE(shell->run_on_main([&] { ++ran; }).has_value()); });
  other.join();
  ASSERT_TRUE(Loop(*shell).run_until([&] { return ran == 2; }));
}

// The child view runs its initialization script in the top frame only, gets no
// channel object, hands top-level navigations (also those to the event
// scheme) to its handler and refuses new windows after telling the program.
TEST_F(QtBackend, ChildWebView_RunsItsScriptInTheTopFrame_AndHandsNavigationsAndNewWindowsToTheProgram) {
  velmora::test_support::LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.get("/login.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<html><body><iframe src=\"/frame.html\"></iframe><script>"
        "window.addEventListener('load', function () { setTimeout(function () {"
        "  window.open('http://127.0.0.1:9/outside?x=1', '_blank');"
        "  var report = {ran: window.__childInit === 1, channel: typeof window.qt !== 'undefined',"
        "                frame: window.__frameSawScript || null};"
        "  location.href = 'velmora-login://event?payload=' + encodeURIComponent(JSON.stringify(report));"
        "}, 100); });</script></body></html>",
        "text/html");
  });
  server.get("/frame.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<script>parent.__frameSawScript = typeof window.__childInit;</script>", "text/html");
  });
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ASSERT_TRUE(shell->show("main").has_value());

  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<PageLoadStage> loads;
  ChildWebViewDescription child;
  child.label = "account-login";
  child.url = server.base_url() + "/login.html";
  child.background = Rgba{30, 31, 33, 255};
  child.initialization_script = "window.__childInit = (window.__childInit || 0) + 1;";
  child.position = {0, 46};
  child.size = {400, 254};
  child.on_navigation = [&navigations](const std::string& url) {
    navigations.push_back(url);
    return url.rfind("velmora-login:", 0) == 0 ? NavigationVerdict::block : NavigationVerdict::allow;
  };
  child.on_new_window = [&new_windows](const std::string& url) { new_windows.push_back(url); };
  child.on_page_load = [&loads](PageLoadStage stage, const std::string&) { loads.push_back(stage); };
  ASSERT_TRUE(shell->add_child_webview("main", child).has_value());
  // The view's handlers hold this test's locals: it goes before they do, whatever fails first.
  struct CloseAtEnd {
    Shell& shell;
    ~CloseAtEnd() { (void)shell.close_webview("account-login"); }
  } close_at_end{*shell};
  EXPECT_FALSE(shell->add_child_webview("main", child).has_value());
  EXPECT_FALSE(shell->add_child_webview("ghost", ChildWebViewDescription{}).has_value());
  ASSERT_TRUE(shell->show_webview("account-login").has_value());
  ASSERT_TRUE(shell->focus_webview("account-login").has_value());
  EXPECT_TRUE(shell->has_webview("account-login"));
  EXPECT_FALSE(shell->has_window("account-login"));

  const auto finished = [&loads] { return std::find(loads.begin(), loads.end(), PageLoadStage::finished) != loads.end(); };
  ASSERT_TRUE(Loop(*shell).run_until([&] { return navigations.size() >= 2 && !new_windows.empty() && finished(); }));
  EXPECT_EQ(navigations.front(), child.url);
  EXPECT_EQ(navigations.back(),
            "velmora-login://event?payload="
            "%7B%22ran%22%3Atrue%2C%22channel%22%3Afalse%2C%22frame%22%3A%22undefined%22%7D");
  EXPECT_EQ(new_windows.front(), "http://127.0.0.1:9/outside?x=1");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), PageLoadStage::started);
  EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});

  EXPECT_TRUE(shell->set_webview_position("account-login", {0, 92}).has_value());
  EXPECT_TRUE(shell->set_webview_size("account-login", {400, 208}).has_value());
  ASSERT_TRUE(shell->close_webview("account-login").has_value());
  EXPECT_FALSE(shell->has_webview("account-login"));
  EXPECT_EQ(shell->close_webview("account-login").error().message, "no web view labelled account-login");
}

TEST_F(QtBackend, ChildWebView_GoesWithItsHostWindow) {
  velmora::test_support::LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  ASSERT_TRUE(shell->create_window(window_named("main")).has_value());
  ChildWebViewDescription child;
  child.label = "account-login";
  child.url = server.base_url() + "/";
  child.size = {100, 100};
  ASSERT_TRUE(shell->add_child_webview("main", child).has_value());
  ASSERT_TRUE(shell->close("main").has_value());
  ASSERT_TRUE(Loop(*shell).run_until([&] { return !shell->has_webview("account-login"); }));
}

TEST_F(QtBackend, Opener_AnswersAnErrorUntilOneIsInstalled_ThenHandsItTheAddress) {
  EXPECT_EQ(shell->open_url("https://example.invalid/").error().message, "no opener is installed");
  std::vector<std::string> opened;
  shell->install_opener([&opened](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  });
  EXPECT_TRUE(shell->open_url("https://example.invalid/a").has_value());
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/a"});
  shell->install_opener(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto runtime = velmora::testing::own_runtime_dir_unless_set();
  QtShellOptions options;
  options.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
  options.assets = velmora_assets();
  auto shell = make_qt_shell(g_argc, g_argv, options);
  g_shell = shell.get();
  int result = RUN_ALL_TESTS();
  g_shell = nullptr;
  return result;
}
