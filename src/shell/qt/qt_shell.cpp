#include "shell/qt/qt_shell.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include "shell/bridge_messages.h"
#include "shell/engine_switches.h"
#include "shell/qt/bridge_object.h"
#include "shell/qt/hidden_frame_settler.h"
#include "shell/qt/json_value_tokens.h"
#include "shell/qt/qt_messages.h"
#include "shell/qt/x_focus.h"
#include "shell/single_instance.h"
#include "shell/start_page_loads.h"

namespace velmora::shell {
namespace {

// The disk cache an earlier version kept under the profile's cache path
// holds the login pages' answers (the session cookie's value, the token) in
// the clear; the memory cache never writes it again. Removed before the
// profile opens, and nothing else of the profile.
void remove_old_disk_cache(const std::filesystem::path& cache_path) {
  const std::filesystem::path old = cache_path / "Cache" / "Cache_Data";
  std::error_code error;
  std::filesystem::remove_all(old, error);
  if (error) {
    std::fprintf(stderr, "velmora: the old web cache %s could not be removed: %s\n", old.c_str(),
                 error.message().c_str());
  }
}

constexpr const char* kScheme = kOwnScheme;
constexpr const char* kHost = kOwnHost;
// How long after the first page the pages held for the early ones wait at most: the early
// page reports in well under a second, so this is only reached when it never does.
constexpr std::chrono::milliseconds kHeldPageLoadsLimit{3000};

Error no_window(const std::string& label) { return make_error(ErrorCode::not_found, "no window labelled " + label); }

Error loop_ended() { return make_error(ErrorCode::unavailable, "the event loop has ended"); }

// What a call into the main thread answers when the loop has ended and
// nothing will ever carry it out: an error where the call has a result,
// else the answer that reports nothing (no window, no handle).
template <typename Answer>
struct Refused {
  static Answer answer() { return Answer{}; }
};
template <typename T>
struct Refused<Result<T>> {
  static Result<T> answer() { return loop_ended(); }
};

QString to_qt(const std::string& text) { return QString::fromStdString(text); }

// Judged on the text form, by the same rule as every call's access decision.
bool is_own_page(const QUrl& url) {
  return origin_of_url(url.toString(QUrl::FullyEncoded).toStdString()) == PageOrigin::own;
}

// A window given a full address shows a page of another origin.
bool is_foreign_address(const std::string& url) { return url.find("://") != std::string::npos; }

// Qt keeps each screen's top-left corner in device pixels and scales from
// there, so a point maps to device pixels relative to its screen's origin
// (with several screens of different scale, positions are not simply
// multiplied).
QScreen* screen_of(const QPoint& logical) {
  QScreen* screen = QGuiApplication::screenAt(logical);
  return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

PhysicalPosition physical(const QPoint& logical, QScreen* screen) {
  if (screen == nullptr) return {logical.x(), logical.y()};
  const QPoint origin = screen->geometry().topLeft();
  const qreal ratio = screen->devicePixelRatio();
  return {static_cast<std::int32_t>(std::lround(origin.x() + (logical.x() - origin.x()) * ratio)),
          static_cast<std::int32_t>(std::lround(origin.y() + (logical.y() - origin.y()) * ratio))};
}

PhysicalPosition physical(const QPoint& logical) { return physical(logical, screen_of(logical)); }

// The screen whose device-pixel area holds the point, and the point in Qt's
// coordinates there.
QPoint logical(std::int32_t x, std::int32_t y) {
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    const QPoint origin = area.topLeft();
    if (x >= origin.x() && y >= origin.y() && x < origin.x() + area.width() * ratio &&
        y < origin.y() + area.height() * ratio) {
      return {static_cast<int>(std::lround(origin.x() + (x - origin.x()) / ratio)),
              static_cast<int>(std::lround(origin.y() + (y - origin.y()) / ratio))};
    }
  }
  return {x, y};
}

qreal ratio_at(const QPoint& logical) {
  QScreen* screen = screen_of(logical);
  return screen != nullptr ? screen->devicePixelRatio() : 1.0;
}

PhysicalSize physical(const QSize& size, qreal ratio) {
  return {static_cast<std::int32_t>(size.width() * ratio), static_cast<std::int32_t>(size.height() * ratio)};
}

// Serves the embedded web interface; the request path is the table key.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(AssetTable assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != kHost) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const std::string path = url.path().toStdString();
    auto bytes = load_asset(assets_, path);
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(asset_mime_type(path).data(), static_cast<qsizetype>(asset_mime_type(path).size())),
               buffer);
  }

 private:
  AssetTable assets_;
};

// A page of ours never leaves the embedded origin: the bridge is attached to
// the page, so a remote document in it would get every command.
class OwnPage final : public QWebEnginePage {
 public:
  // `renderer_gone` hears of an abnormal end of the page's renderer. A page
  // made anew for a dead renderer that dies before it has loaded is made again
  // a few times only: it may have been placed in another renderer of ours that
  // died at the same moment, but a page that kills its renderer must not be
  // made again without end. `window_loaded`: an earlier page of the window
  // finished a load that the program heard of.
  OwnPage(QWebEngineProfile* profile, QObject* parent, int renewals_without_load, bool window_loaded,
          std::function<void()> renderer_gone)
      : QWebEnginePage(profile, parent),
        loaded_(renewals_without_load == 0),
        renewals_(renewals_without_load),
        finished_a_load_(window_loaded) {
    // The recorder plays its cues and captures when a shortcut pressed in another program says
    // so, never after a gesture on the page: held to the engine's rule for the web, its audio
    // would stay suspended and the engine would note so on the terminal at every dictation.
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this, renderer_gone = std::move(renderer_gone)](RenderProcessTerminationStatus status, int) {
              if (status != NormalTerminationStatus && (loaded_ || renewals_ < kRenewalsWithoutLoad)) renderer_gone();
            });
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
      loaded_ = loaded_ || ok;
      finished_a_load_ = true;
    });
  }

  // Whether the program has heard the end of a load of this window's page, this
  // one's or an earlier one's.
  bool window_finished_a_load() const { return finished_a_load_; }
  // How many pages in a row, this one included, were made anew for a dead
  // renderer without one of them loading.
  int renewals_without_load() const { return loaded_ ? 0 : renewals_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    return !is_main_frame || is_own_page(url);
  }

 private:
  static constexpr int kRenewalsWithoutLoad = 3;
  // Or not made anew.
  bool loaded_;
  int renewals_;
  bool finished_a_load_;
};

// The scheme a child view's page uses to talk to the program: its
// navigations must reach the navigation handler, so the engine has to know
// it, but nothing is ever served from it.
constexpr const char* kChildEventScheme = "velmora-login";

class RefusingSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

// A child view's page: every top-level navigation goes to the program's
// handler; frames inside the page navigate freely (they never get the
// script, which runs in the top frame only).
class ChildPage final : public QWebEnginePage {
 public:
  ChildPage(QWebEngineProfile* profile, QObject* parent,
            std::function<NavigationVerdict(const std::string&)> on_navigation)
      : QWebEnginePage(profile, parent), on_navigation_(std::move(on_navigation)) {}

  // The program's handlers hold the caller's state; a closed view is only
  // deleted later, and whatever the engine still reports meanwhile (the end
  // of a load, a last navigation) must not reach them.
  void forget_handlers() {
    on_navigation_ = nullptr;
    delete handlers_;
  }
  // The context of every connection to the program's handlers.
  QObject* handler_context() { return handlers_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || !on_navigation_) return true;
    return on_navigation_(url.toString(QUrl::FullyEncoded).toStdString()) == NavigationVerdict::allow;
  }

 private:
  std::function<NavigationVerdict(const std::string&)> on_navigation_;
  QPointer<QObject> handlers_ = new QObject(this);
};

QString bootstrap_script(const std::string& label, const std::string& error_report_dsn) {
  QFile channel_script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel_script.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel_script.readAll());
  script += QStringLiteral(
                "\n;(function () {\n"
                "  if (location.protocol !== 'velmora:' || location.host !== 'localhost') return;\n"
                "  Object.defineProperty(window, '__VELMORA_WINDOW_LABEL__', { value: %1 });\n"
                "  if (%2 !== '') Object.defineProperty(window, '__VELMORA_ERROR_DSN__', { value: %2 });\n"
                "  window.__VELMORA_BRIDGE__ = new Promise(function (resolve) {\n"
                "    function connect() {\n"
                "      new QWebChannel(qt.webChannelTransport, function (channel) {\n"
                "        resolve(channel.objects.velmoraBridge);\n"
                "      });\n"
                "    }\n"
                "    if (window.qt && window.qt.webChannelTransport) connect();\n"
                "    else document.addEventListener('DOMContentLoaded', connect, { once: true });\n"
                "  });\n"
                "})();\n")
                .arg(to_qt(json_quote(label)), to_qt(json_quote(error_report_dsn)));
  return script;
}

QWebEngineScript document_creation_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

Qt::WindowFlags window_flags(const WindowDescription& description) {
  Qt::WindowFlags flags = description.skip_taskbar ? Qt::Tool : Qt::Window;
  if (!description.decorations) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    if (description.minimizable) flags |= Qt::WindowMinimizeButtonHint;
    if (description.maximizable) flags |= Qt::WindowMaximizeButtonHint;
    if (description.closable) flags |= Qt::WindowCloseButtonHint;
  }
  if (description.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (description.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  if (!description.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
  return flags;
}

}  // namespace

class QtShell;

// Turns the window system's events into the shell's window events.
class WindowEventFilter final : public QObject {
 public:
  WindowEventFilter(QtShell* shell, std::string label, QWidget* window)
      : QObject(window), shell_(shell), label_(std::move(label)), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Set while the program itself closes the window: no close request then.
  bool closing_on_purpose = false;
  // A deactivation hide (hide_on_deactivation).
  std::function<void()> deactivation_hidden_now;
  std::function<void()> deactivation_sync_later;

 private:
  QtShell* shell_;
  std::string label_;
  QWidget* window_;
  // Once a close goes through, the window is on its way out: the events its
  // destruction sends (hide, deactivate) are not the program's business, and
  // the widget must not be touched half destroyed.
  bool dying_ = false;
};

struct QtChildView {
  QPointer<QWebEngineView> view;
  std::string host_label;
  // The view as the object its destroyed signal names: by then it is no longer a
  // QWebEngineView, and reading `view` would cast it to one.
  const QObject* object = nullptr;
};

struct QtWindow {
  QPointer<QWebEngineView> view;
  QPointer<qt::BridgeObject> bridge;
  WindowEventFilter* filter = nullptr;
  WindowDescription description;
};

// One message for the pages, handed over on any thread: to the page of a
// window by label, to every page, or to the page that made a call (its
// reply, which goes to that bridge even if the label has been reused since).
struct Outgoing {
  enum class To { page, every_page, caller };
  To to = To::page;
  std::string label;
  QPointer<qt::BridgeObject> caller;
  std::string message;
};

// A call another thread waits for, until the main thread carries it out or
// the loop ends without having done so.
class WaitingCall {
 public:
  virtual ~WaitingCall() = default;
  // Main thread only, like the call itself.
  virtual void refuse() = 0;
};

// The profile's cookie store, as the account module reads and writes it. Qt
// reports the store's content only through its signals, so a mirror kept by
// cookieAdded and cookieRemoved (filled from disk at start) answers reads;
// every call runs on the main thread.
class QtCookieManager final : public CookieManager {
 public:
  QtCookieManager(Shell& shell, QObject* context, QWebEngineProfile* profile)
      : shell_(shell), context_(context), profile_(profile), store_(profile->cookieStore()) {
    added_ = QObject::connect(store_, &QWebEngineCookieStore::cookieAdded, context_,
                              [this](const QNetworkCookie& cookie) { remember(cookie); });
    removed_ = QObject::connect(store_, &QWebEngineCookieStore::cookieRemoved, context_,
                                [this](const QNetworkCookie& cookie) { forget(cookie); });
    store_->loadAllCookies();
  }
  ~QtCookieManager() override {
    QObject::disconnect(added_);
    QObject::disconnect(removed_);
  }

  bool has_view(const std::string& label) override { return shell_.has_window(label); }

  bool post(std::function<void()> task) override {
    shell_.post(std::move(task));
    return true;
  }

  std::optional<CookieFailure> get_cookies(const std::string& label, const std::string& url,
                                           std::function<void(CookieRead)> done) override {
    if (!shell_.has_window(label)) return CookieFailure::view_gone;
    const QUrl address(QString::fromStdString(url));
    if (!address.isValid()) return CookieFailure::call_failed;
    const QString host = address.host().toLower();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<WebCookie> found;
    for (const QNetworkCookie& cookie : mirror_) {
      if (!cookie.isSessionCookie() && cookie.expirationDate() <= now) continue;
      const QString domain = cookie.domain().toLower();
      const bool applies = domain.startsWith('.') ? (host == domain.mid(1) || host.endsWith(domain)) : host == domain;
      if (!applies) continue;
      found.push_back(WebCookie{cookie.name().toStdString(), cookie.value().toStdString(), domain.toStdString(),
                                cookie.path().isEmpty() ? std::string("/") : cookie.path().toStdString(),
                                cookie.isSecure(), cookie.isHttpOnly()});
    }
    // Answered later, as a web view's cookie manager answers.
    QMetaObject::invokeMethod(
        context_, [done = std::move(done), found = std::move(found)]() mutable { done(std::move(found)); },
        Qt::QueuedConnection);
    return std::nullopt;
  }

  std::optional<CookieFailure> set_cookie(const std::string& label, const CookieWrite& write) override {
    if (!shell_.has_window(label)) return CookieFailure::view_gone;
    QNetworkCookie cookie(QByteArray::fromStdString(write.name), QByteArray::fromStdString(write.value));
    // Without a domain Chromium keeps the cookie to the origin's host alone.
    if (!write.host_only) cookie.setDomain(QString::fromStdString("." + write.domain));
    cookie.setPath(QString::fromStdString(write.path));
    cookie.setSecure(write.secure);
    cookie.setHttpOnly(write.http_only);
    if (write.same_site.has_value()) {
      switch (*write.same_site) {
        case CookieSameSite::strict:
          cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict);
          break;
        case CookieSameSite::lax:
          cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
          break;
        case CookieSameSite::none:
          cookie.setSameSitePolicy(QNetworkCookie::SameSite::None);
          break;
      }
    }
    if (write.expires_unix.has_value()) {
      cookie.setExpirationDate(QDateTime::fromSecsSinceEpoch(*write.expires_unix, Qt::UTC));
    }
    const QUrl origin(QString::fromStdString((write.secure ? "https://" : "http://") + write.domain + write.path));
    if (!origin.isValid()) return CookieFailure::write_failed;
    const bool expired = write.expires_unix.has_value() && cookie.expirationDate() <= QDateTime::currentDateTimeUtc();
    if (expired) {
      QNetworkCookie held = cookie;
      if (write.host_only) held.setDomain(QString::fromStdString(write.domain));
      store_->deleteCookie(cookie, origin);
      forget(held);
    } else {
      store_->setCookie(cookie, origin);
      QNetworkCookie held = cookie;
      if (write.host_only) held.setDomain(QString::fromStdString(write.domain));
      remember(held);
    }
    return std::nullopt;
  }

  void clear_http_cache() override { profile_->clearHttpCache(); }

 private:
  void remember(const QNetworkCookie& cookie) {
    forget(cookie);
    mirror_.push_back(cookie);
  }
  void forget(const QNetworkCookie& cookie) {
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    mirror_.erase(std::remove_if(mirror_.begin(), mirror_.end(),
                                 [&](const QNetworkCookie& held) {
                                   const QString held_path = held.path().isEmpty() ? QStringLiteral("/") : held.path();
                                   return held.name() == cookie.name() &&
                                          held.domain().toLower() == cookie.domain().toLower() && held_path == path;
                                 }),
                  mirror_.end());
  }

  Shell& shell_;
  QObject* context_;
  QWebEngineProfile* profile_;
  QWebEngineCookieStore* store_;
  QMetaObject::Connection added_;
  QMetaObject::Connection removed_;
  std::vector<QNetworkCookie> mirror_;
};

class QtShell final : public Shell {
 public:
  QtShell(int& argc, char** argv, QtShellOptions options)
      : options_(std::move(options)), dispatch_{options_.identity, options_.capability}, app_(argc, argv) {
    QApplication::setApplicationName(to_qt(options_.identity.name));
    QApplication::setApplicationVersion(to_qt(options_.identity.version));
    // The program lives in the tray: hiding or closing windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    const std::filesystem::path cache_path = std::filesystem::path(options_.web_data_dir) / "cache";
    // Before the profile exists, so that it never opens what goes.
    if (!options_.web_data_dir.empty()) remove_old_disk_cache(cache_path);
    profile_ = new QWebEngineProfile(QStringLiteral("velmora"), &app_);
    if (!options_.web_data_dir.empty()) {
      profile_->setPersistentStoragePath(to_qt(options_.web_data_dir));
      profile_->setCachePath(to_qt(cache_path.string()));
    }
    // The answers the login pages get carry the session's cookie value and
    // token: a disk cache would keep them in the clear, past the sign-out.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(options_.assets, profile_));
    profile_->installUrlSchemeHandler(kChildEventScheme, new RefusingSchemeHandler(profile_));
    cookies_ = std::make_unique<QtCookieManager>(*this, &app_, profile_);
    QObject::connect(&app_, &QGuiApplication::focusWindowChanged, &app_, [this](QWindow* focused) {
      focused_window_.store(focused != nullptr ? static_cast<std::uint64_t>(focused->winId()) : 0);
    });
  }

  CookieManager* cookie_manager() override { return cookies_.get(); }

  ~QtShell() override {
    qt::release_held_qt_messages(true);
    // Every other thread has ended by now (the program stops them before the
    // shell, or ends the process): the replies still held elsewhere see this.
    alive_.reset();
    // Views go before the profile and the application; their destroyed
    // signals must not touch the table while it is being emptied.
    shutting_down_ = true;
    refuse_waiting_calls();
    {
      std::lock_guard lock(cross_thread_mutex_);
      page_labels_.clear();
    }
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, window] : windows) {
      if (window.view) {
        window.filter->closing_on_purpose = true;
        delete window.view;
      }
    }
    // The icon is the application's child, and where the tray host embeds it
    // (XEmbed) it is a widget of its own: left to the application's end, it
    // would be destroyed after the widget machinery it needs, and the program
    // would crash on its way out. Its menu has no parent at all.
    delete tray_;
    tray_ = nullptr;
    delete tray_menu_;
    tray_menu_ = nullptr;
  }

  // --- windows ---------------------------------------------------------------

  Result<void> create_window(const WindowDescription& description) override {
    return on_main([&]() -> Result<void> { return create_window_here(description); });
  }

  // Answered from the mirror of the window table: a thread that only asks
  // whether a window is there never waits for the main thread.
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(cross_thread_mutex_);
    return {page_labels_.begin(), page_labels_.end()};
  }

  bool has_window(const std::string& label) override {
    std::lock_guard lock(cross_thread_mutex_);
    return page_labels_.count(label) != 0;
  }

  Result<void> show(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription& description) {
      if (view.isFullScreen() || description.fullscreen) {
        view.showFullScreen();
      } else if (view.isMaximized() || description.maximized) {
        view.showMaximized();
      } else {
        view.show();
      }
      if (description.focus_on_show) view.activateWindow();
    });
  }

  Result<void> hide(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) { view.hide(); });
  }

  Result<void> set_focus(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) {
      view.raise();
      view.activateWindow();
      view.setFocus();
      qt::focus_now_without_window_manager(view);
    });
  }

  Result<void> unminimize(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) {
      view.setWindowState(view.windowState() & ~Qt::WindowMinimized);
    });
  }

  Result<void> close(const std::string& label) override {
    return on_main([&]() -> Result<void> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      found->second.filter->closing_on_purpose = true;
      QPointer<QWebEngineView> view = found->second.view;
      view->close();
      // The deferred delete of a close asks for a return to the loop level it
      // was posted from, which a close made before the loop runs never sees.
      QMetaObject::invokeMethod(&app_, [view] { delete view.data(); }, Qt::QueuedConnection);
      return {};
    });
  }

  Result<bool> is_visible(const std::string& label) override {
    return query_view(label, [](QWebEngineView& view) { return view.isVisible(); });
  }

  Result<bool> is_fullscreen(const std::string& label) override {
    return query_view(label, [](QWebEngineView& view) { return view.isFullScreen(); });
  }

  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
    return with_view(label, [fullscreen](QWebEngineView& view, const WindowDescription&) {
      if (fullscreen) {
        view.showFullScreen();
      } else {
        view.showNormal();
      }
    });
  }

  Result<WindowState> window_state(const std::string& label) override {
    return on_main([&]() -> Result<WindowState> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      QWebEngineView& view = *found->second.view;
      const WindowDescription& description = found->second.description;
      const qreal ratio = view.devicePixelRatioF();
      WindowState state;
      state.title = view.windowTitle().toStdString();
      state.visible = view.isVisible();
      state.focused = view.isActiveWindow();
      state.minimized = view.isMinimized();
      state.maximized = view.isMaximized();
      state.fullscreen = view.isFullScreen();
      state.decorated = !view.windowFlags().testFlag(Qt::FramelessWindowHint);
      state.resizable = description.resizable;
      state.maximizable = description.maximizable;
      state.minimizable = description.minimizable;
      state.closable = description.closable;
      state.enabled = view.isEnabled();
      state.always_on_top = view.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      state.ignores_cursor_events =
          view.windowHandle() != nullptr && view.windowHandle()->flags().testFlag(Qt::WindowTransparentForInput);
      state.theme = description.theme;
      state.scale_factor = ratio;
      state.inner_position = physical(view.geometry().topLeft());
      state.outer_position = physical(view.frameGeometry().topLeft());
      state.inner_size = physical(view.size(), ratio);
      state.outer_size = physical(view.frameGeometry().size(), ratio);
      return state;
    });
  }

  Result<void> minimize(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) { view.showMinimized(); });
  }

  Result<void> toggle_maximize(const std::string& label) override {
    // The state, not show*(): maximising a hidden window must not show it.
    return with_view(label, [](QWebEngineView& view, const WindowDescription& description) {
      if (!description.maximizable) return;
      view.setWindowState(view.windowState() ^ Qt::WindowMaximized);
    });
  }

  Result<void> close_as_user(const std::string& label) override {
    // The close goes through the event filter as a close request, which the
    // program may turn into a hide.
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) { view.close(); });
  }

  Result<void> start_dragging(const std::string& label) override {
    return on_main([&]() -> Result<void> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      QWindow* window = found->second.view->windowHandle();
      // Without a window manager that offers moving (a bare X server) there
      // is no move loop to hand the window to.
      if (window == nullptr || !window->startSystemMove()) {
        return make_error(ErrorCode::unavailable, "the window system cannot move the window " + label + " now");
      }
      return {};
    });
  }

  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    return with_view(label, [ignore](QWebEngineView& view, const WindowDescription&) {
      // The flag lives on the native window, which a hidden widget may not
      // have yet; on X11 it becomes an empty input shape.
      view.winId();
      if (QWindow* window = view.windowHandle()) window->setFlag(Qt::WindowTransparentForInput, ignore);
    });
  }

  Result<PhysicalPosition> cursor_position() override {
    return on_main([]() -> Result<PhysicalPosition> {
      return physical(QCursor::pos());
    });
  }

  Result<std::vector<Monitor>> monitors() override {
    return on_main([]() -> Result<std::vector<Monitor>> {
      std::vector<Monitor> monitors;
      QScreen* primary = QGuiApplication::primaryScreen();
      for (QScreen* screen : QGuiApplication::screens()) {
        const qreal ratio = screen->devicePixelRatio();
        Monitor monitor;
        monitor.name = screen->name().toStdString();
        monitor.position = physical(screen->geometry().topLeft(), screen);
        monitor.size = physical(screen->geometry().size(), ratio);
        monitor.work_area_position = physical(screen->availableGeometry().topLeft(), screen);
        monitor.work_area_size = physical(screen->availableGeometry().size(), ratio);
        monitor.scale_factor = ratio;
        monitor.primary = screen == primary;
        monitors.push_back(monitor);
      }
      return monitors;
    });
  }

  // --- layout ----------------------------------------------------------------

  Result<void> set_maximized(const std::string& label, bool maximized) override {
    // The state, not show*(): a hidden window stays hidden.
    return with_view(label, [maximized](QWebEngineView& view, const WindowDescription& description) {
      if (maximized && !description.maximizable) return;
      view.setWindowState(maximized ? view.windowState() | Qt::WindowMaximized
                                    : view.windowState() & ~Qt::WindowMaximized);
    });
  }

  Result<void> center(const std::string& label) override {
    return with_view(label, [](QWebEngineView& view, const WindowDescription&) {
      QScreen* screen = view.screen() != nullptr ? view.screen() : QGuiApplication::primaryScreen();
      if (screen == nullptr) return;
      const QRect area = screen->availableGeometry();
      const QSize size = view.frameGeometry().size();
      view.move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
    });
  }

  Result<void> set_size(const std::string& label, LogicalSize size) override {
    return with_view(label, [size](QWebEngineView& view, WindowDescription& description) {
      resize_view(view, description, QSize(static_cast<int>(size.width), static_cast<int>(size.height)));
    });
  }

  Result<void> set_physical_size(const std::string& label, PhysicalSize size) override {
    return with_view(label, [size](QWebEngineView& view, WindowDescription& description) {
      const qreal ratio = view.devicePixelRatioF();
      resize_view(view, description,
                  QSize(static_cast<int>(size.width / ratio), static_cast<int>(size.height / ratio)));
    });
  }

  Result<void> set_min_size(const std::string& label, std::optional<LogicalSize> size) override {
    return with_view(label, [size](QWebEngineView& view, WindowDescription& description) {
      description.min_size = size;
      if (!description.resizable) return;
      view.setMinimumSize(size ? QSize(static_cast<int>(size->width), static_cast<int>(size->height)) : QSize(0, 0));
    });
  }

  Result<void> set_position(const std::string& label, PhysicalPosition position) override {
    return with_view(label, [position](QWebEngineView&view, const WindowDescription&) {
      view.move(logical(position.x, position.y));
    });
  }

  Result<void> set_resizable(const std::string& label, bool resizable) override {
    return with_view(label, [resizable](QWebEngineView& view, WindowDescription& description) {
      description.resizable = resizable;
      if (!resizable) {
        view.setFixedSize(view.size());
        return;
      }
      view.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      const auto& min = description.min_size;
      view.setMinimumSize(min ? QSize(static_cast<int>(min->width), static_cast<int>(min->height)) : QSize(0, 0));
    });
  }

  Result<void> set_maximizable(const std::string& label, bool maximizable) override {
    return with_view(label, [maximizable](QWebEngineView&, WindowDescription& description) {
      description.maximizable = maximizable;
    });
  }

  void set_theme(Theme theme) override {
    // Qt 6.4 cannot force a colour scheme on a page; the theme is the
    // program's record, which pages read through their window's theme query.
    on_main([&] {
      theme_ = theme;
      for (auto& [label, window] : windows_) window.description.theme = theme;
    });
  }

  Result<void> set_icon(const std::string& label, const std::vector<std::vector<std::uint8_t>>& pngs) override {
    return on_main([&]() -> Result<void> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      QIcon icon;
      for (const auto& png : pngs) {
        QPixmap pixmap;
        if (!pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) {
          return make_error(ErrorCode::invalid_argument, "window icon is not a PNG image");
        }
        icon.addPixmap(pixmap);
      }
      found->second.view->setWindowIcon(icon);
      return {};
    });
  }

  // --- native layer of overlays ------------------------------------------------

  Result<void> set_native_frame(const std::string& label, PhysicalFrame frame) override {
    return with_view(label, [frame](QWebEngineView& view, const WindowDescription& description) {
      // The scale is the one of the screen the frame lands on.
      const QPoint top_left = logical(frame.x, frame.y);
      const qreal ratio = ratio_at(top_left);
      const QSize size(static_cast<int>(std::lround(frame.width / ratio)), static_cast<int>(std::lround(frame.height / ratio)));
      // A window the user cannot resize holds its size as its minimum and maximum, which would
      // clamp the frame asked for: the program's own placement moves those bounds with it.
      resize_view(view, description, size);
      view.setGeometry(QRect(top_left, size));
    });
  }

  Result<PhysicalFrame> native_frame(const std::string& label) override {
    return on_main([&]() -> Result<PhysicalFrame> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      const QWebEngineView& view = *found->second.view;
      const QRect geometry = view.frameGeometry();
      const qreal ratio = ratio_at(geometry.topLeft());
      const PhysicalPosition at = physical(geometry.topLeft());
      return PhysicalFrame{at.x, at.y, static_cast<std::int32_t>(std::lround(geometry.width() * ratio)),
                           static_cast<std::int32_t>(std::lround(geometry.height() * ratio))};
    });
  }

  Result<void> set_native_topmost_visible(const std::string& label, bool visible) override {
    return with_view(label, [visible](QWebEngineView& view, const WindowDescription&) {
      if (!visible) {
        view.hide();
        return;
      }
      // Mapped without activation: the window manager is asked not to give
      // it the input focus, and it never asks for it itself.
      view.setAttribute(Qt::WA_ShowWithoutActivating);
      view.show();
      view.raise();
    });
  }

  Result<void> hide_on_deactivation(const std::string& label, std::function<void()> hidden_now,
                                    std::function<void()> sync_later) override {
    return on_main([&]() -> Result<void> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view || found->second.filter == nullptr) return no_window(label);
      found->second.filter->deactivation_hidden_now = std::move(hidden_now);
      found->second.filter->deactivation_sync_later = std::move(sync_later);
      return {};
    });
  }

  Result<std::uint64_t> native_handle(const std::string& label) override {
    return on_main([&]() -> Result<std::uint64_t> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      return static_cast<std::uint64_t>(found->second.view->winId());
    });
  }

  // Kept as the focus moves: a dictation asks it (is one of ours in front?)
  // from the threads that start it and insert its text, which must not wait
  // for a busy main thread.
  std::uint64_t foreground_window() override { return focused_window_.load(); }

  Result<std::uint32_t> window_dpi(const std::string& label) override {
    return on_main([&]() -> Result<std::uint32_t> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      return static_cast<std::uint32_t>(std::lround(96 * ratio_at(found->second.view->frameGeometry().topLeft())));
    });
  }

  // --- child web views -------------------------------------------------------

  Result<void> add_child_webview(const std::string& host_label, const ChildWebViewDescription& description) override {
    return on_main([&]() -> Result<void> {
      auto host = windows_.find(host_label);
      if (host == windows_.end() || !host->second.view) return no_window(host_label);
      if (children_.count(description.label) != 0 || windows_.count(description.label) != 0) {
        return make_error(ErrorCode::invalid_argument, "a web view labelled " + description.label + " already exists");
      }
      QWebEngineView* host_view = host->second.view;
      auto* view = new QWebEngineView(host_view);
      auto* page = new ChildPage(profile_, view, description.on_navigation);
      view->setPage(page);
      if (description.background) {
        const Rgba& colour = *description.background;
        page->setBackgroundColor(QColor(colour.red, colour.green, colour.blue, colour.alpha));
      }
      if (!description.initialization_script.empty()) {
        page->scripts().insert(
            document_creation_script(QStringLiteral("velmora-child-init"), to_qt(description.initialization_script)));
      }
      QObject::connect(page, &QWebEnginePage::newWindowRequested, page->handler_context(),
                       [handler = description.on_new_window](QWebEngineNewWindowRequest& request) {
                         // Not taking the request refuses the window.
                         if (handler) handler(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
                       });
      auto report = [handler = description.on_page_load, page](PageLoadStage stage) {
        if (handler) handler(stage, page->url().toString(QUrl::FullyEncoded).toStdString());
      };
      QObject::connect(page, &QWebEnginePage::loadStarted, page->handler_context(),
                       [report] { report(PageLoadStage::started); });
      QObject::connect(page, &QWebEnginePage::loadFinished, page->handler_context(),
                       [report](bool) { report(PageLoadStage::finished); });
      const std::string label = description.label;
      QObject::connect(view, &QObject::destroyed, &app_, [this, label](QObject* gone) {
        auto found = children_.find(label);
        if (!shutting_down_ && found != children_.end() &&
            (found->second.view.isNull() || found->second.object == gone)) {
          children_.erase(found);
        }
      });
      place_child(*view, description.position, description.size);
      view->hide();
      children_[label] = QtChildView{view, host_label, view};
      view->setUrl(QUrl(to_qt(description.url)));
      return {};
    });
  }

  bool has_webview(const std::string& label) override {
    return on_main([&] {
      auto found = children_.find(label);
      return found != children_.end() && found->second.view;
    });
  }

  Result<void> show_webview(const std::string& label) override {
    return with_child(label, [](QWebEngineView& view) {
      view.show();
      view.raise();
    });
  }

  Result<void> focus_webview(const std::string& label) override {
    return with_child(label, [](QWebEngineView& view) { view.setFocus(Qt::OtherFocusReason); });
  }

  Result<void> set_webview_position(const std::string& label, PhysicalPosition position) override {
    return with_child(label, [position](QWebEngineView& view) {
      const qreal ratio = view.devicePixelRatioF();
      view.move(static_cast<int>(std::lround(position.x / ratio)), static_cast<int>(std::lround(position.y / ratio)));
    });
  }

  Result<void> set_webview_size(const std::string& label, PhysicalSize size) override {
    return with_child(label, [size](QWebEngineView& view) {
      const qreal ratio = view.devicePixelRatioF();
      view.resize(static_cast<int>(std::lround(size.width / ratio)), static_cast<int>(std::lround(size.height / ratio)));
    });
  }

  Result<void> close_webview(const std::string& label) override {
    return on_main([&]() -> Result<void> {
      auto found = children_.find(label);
      if (found == children_.end() || !found->second.view) return no_webview(label);
      QPointer<QWebEngineView> view = found->second.view;
      children_.erase(found);
      if (auto* page = dynamic_cast<ChildPage*>(view->page())) page->forget_handlers();
      view->hide();
      QMetaObject::invokeMethod(&app_, [view] { delete view.data(); }, Qt::QueuedConnection);
      return {};
    });
  }

  // --- opener ----------------------------------------------------------------

  void install_opener(Opener opener) override {
    std::lock_guard lock(opener_mutex_);
    opener_ = std::move(opener);
  }

  Result<void> open_url(const std::string& url) override {
    Opener opener;
    {
      std::lock_guard lock(opener_mutex_);
      opener = opener_;
    }
    if (!opener) return make_error(ErrorCode::unavailable, "no opener is installed");
    return opener(url);
  }

  // --- pages -----------------------------------------------------------------

  // Emitting never waits for the main thread: the capture emits its frames
  // from a thread that must keep pace with the microphone (a frame held up
  // while the main thread loads a page fills the capture's queue, and the
  // device's packets are lost), and other callers emit while they hold locks
  // (the store's, so that no later change overtakes the list they send) that
  // a command on the main thread may be waiting for. Every message for the
  // pages goes through one queue, so events, channel messages and replies
  // reach a page in the order they were handed over, whichever thread handed
  // them over; the main thread sends the queued ones before its own.
  Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override {
    return hand_over(Outgoing{Outgoing::To::page, label, {}, event_message(event, payload_json)});
  }

  void emit_all(const std::string& event, const std::string& payload_json) override {
    (void)hand_over(Outgoing{Outgoing::To::every_page, {}, {}, event_message(event, payload_json)});
  }

  void release_held_page_loads() override {
    if (QThread::currentThread() == app_.thread()) {
      start_loads_.release_held();
      return;
    }
    post([this, alive = std::weak_ptr<const char>(alive_)] {
      if (!alive.expired()) start_loads_.release_held();
    });
  }

  // A shown window's page does not wait its turn at start.
  void window_shown(const std::string& label) { start_loads_.shown(label); }

  ChannelSender channel(const std::string& label, std::uint64_t channel_id) override {
    return ChannelSender([this, label, channel_id](std::uint64_t index, const std::string& payload) {
      return hand_over(Outgoing{Outgoing::To::page, label, {}, channel_message(channel_id, index, payload)});
    });
  }

  void on_invoke(InvokeHandler handler) override { invoke_handler_ = std::move(handler); }
  void on_window_event(std::function<void(const WindowEvent&)> handler) override {
    window_handler_ = std::move(handler);
  }
  void on_page_load(std::function<void(const PageLoadEvent&)> handler) override {
    page_load_handler_ = std::move(handler);
  }
  void on_exit_requested(std::function<void(ExitRequest&)> handler) override { exit_handler_ = std::move(handler); }
  void on_tray_menu(std::function<void(const std::string&)> handler) override { tray_handler_ = std::move(handler); }
  void on_tray_icon(std::function<void(const TrayIconEvent&)> handler) override {
    tray_icon_handler_ = std::move(handler);
  }

  // --- tray, dialogs, clipboard ----------------------------------------------

  Result<void> set_tray(const TrayDescription& tray) override {
    return on_main([&]() -> Result<void> { return set_tray_here(tray); });
  }
  bool has_tray() override {
    return on_main([&] { return tray_ != nullptr; });
  }
  Result<void> set_tray_menu(const std::vector<TrayMenuItem>& menu) override {
    return on_main([&]() -> Result<void> {
      if (!tray_) return make_error(ErrorCode::not_found, "no tray icon");
      replace_tray_menu(menu);
      return {};
    });
  }
  Result<void> set_tray_tooltip(const std::string& tooltip) override {
    return on_main([&]() -> Result<void> {
      if (!tray_) return make_error(ErrorCode::not_found, "no tray icon");
      tray_->setToolTip(to_qt(tooltip));
      return {};
    });
  }

  Result<std::optional<std::string>> save_file_dialog(const FileDialogOptions& options) override {
    return file_dialog(options, QFileDialog::AcceptSave);
  }

  Result<std::optional<std::string>> open_file_dialog(const FileDialogOptions& options) override {
    return file_dialog(options, QFileDialog::AcceptOpen);
  }

  Result<std::string> read_clipboard_text() override {
    return on_main([]() -> Result<std::string> { return QGuiApplication::clipboard()->text().toStdString(); });
  }

  Result<void> write_clipboard_text(const std::string& text) override {
    return on_main([&]() -> Result<void> {
      QGuiApplication::clipboard()->setText(to_qt(text));
      return {};
    });
  }

  // --- loop ------------------------------------------------------------------

  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(&app_, std::move(task), Qt::QueuedConnection);
  }

  Result<void> run_on_main(std::function<void()> task) override {
    if (running_ && QThread::currentThread() == app_.thread()) {
      task();
      return {};
    }
    if (!QMetaObject::invokeMethod(&app_, std::move(task), Qt::QueuedConnection)) {
      return make_error(ErrorCode::unavailable, "the main thread refused the task");
    }
    return {};
  }

  void serve_until(const std::function<bool()>& done) override {
    const bool on_main_thread = QThread::currentThread() == app_.thread();
    while (!done()) {
      // Only the waiting calls of other threads: posted tasks and window
      // events keep their order in the loop.
      if (on_main_thread) QCoreApplication::sendPostedEvents(&calls_, QEvent::MetaCall);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int run() override {
    if (exit_before_run_) return *exit_before_run_;
    {
      std::lock_guard lock(cross_thread_mutex_);
      loop_ended_ = false;
    }
    running_ = true;
    // The log is there by now: what Qt said while the program was set up goes into it.
    qt::release_held_qt_messages(false);
    int code = QApplication::exec();
    running_ = false;
    refuse_waiting_calls();
    if (pending_restart_) start_again(*pending_restart_);
    return code;
  }

  void exit(int code) override {
    post([this, code] {
      ExitRequest request;
      request.code = code;
      if (exit_handler_) exit_handler_(request);
      if (!request.prevented) end_loop(code);
    });
  }

  void restart(std::vector<std::string> args) override {
    post([this, args = std::move(args)] {
      pending_restart_ = args;
      end_loop(0);
    });
  }

  // --- used by the event filter ----------------------------------------------

  void deliver_window_event(const WindowEvent& event) {
    if (auto notification = page_notification(event)) {
      (void)hand_over(Outgoing{Outgoing::To::page, event.label, {}, event_message(notification->first, notification->second)});
    }
    if (window_handler_) window_handler_(event);
  }

  void forget_window(const std::string& label) {
    if (shutting_down_) return;
    start_loads_.forget(label);
    windows_.erase(label);
    {
      std::lock_guard lock(cross_thread_mutex_);
      page_labels_.erase(label);
    }
    deliver_window_event({WindowEventKind::destroyed, label, {}, nullptr});
  }

 private:
  // A label the window table does not hold is answered at once, so that a
  // sender learns that its page is gone (the capture and the exit handshake
  // act on it). Once the loop has ended nothing would send what another
  // thread hands over, and it hears so.
  Result<void> hand_over(Outgoing outgoing) {
    const bool here = QThread::currentThread() == app_.thread();
    bool wake = false;
    {
      std::lock_guard lock(cross_thread_mutex_);
      if (outgoing.to == Outgoing::To::page && page_labels_.count(outgoing.label) == 0) {
        return no_window(outgoing.label);
      }
      if (!here && loop_ended_) return loop_ended();
      outbox_.push_back(std::move(outgoing));
      if (!here && !outbox_drain_posted_) wake = outbox_drain_posted_ = true;
    }
    if (here) {
      send_outbox();
    } else if (wake) {
      // To the receiver of the waiting calls: a main thread that serves
      // those while it waits for a worker sends these too.
      QMetaObject::invokeMethod(&calls_, [this] { send_outbox(); }, Qt::QueuedConnection);
    }
    return {};
  }

  // Main thread only. What is handed over while it sends (a page's answer
  // can come back at once) joins the end of the same run.
  void send_outbox() {
    if (sending_outbox_) return;
    sending_outbox_ = true;
    while (true) {
      std::deque<Outgoing> ready;
      {
        std::lock_guard lock(cross_thread_mutex_);
        ready.swap(outbox_);
        outbox_drain_posted_ = false;
      }
      if (ready.empty()) break;
      for (const Outgoing& outgoing : ready) deliver(outgoing);
    }
    sending_outbox_ = false;
  }

  void deliver(const Outgoing& outgoing) {
    const QString message = to_qt(outgoing.message);
    switch (outgoing.to) {
      case Outgoing::To::page: {
        // Gone since it was handed over: the page went with its window.
        auto found = windows_.find(outgoing.label);
        if (found != windows_.end() && bridged(found->second)) found->second.bridge->send(message);
        break;
      }
      case Outgoing::To::every_page:
        for (auto& [label, window] : windows_) {
          if (bridged(window)) window.bridge->send(message);
        }
        break;
      case Outgoing::To::caller:
        if (outgoing.caller) outgoing.caller->send(message);
        break;
    }
  }

  template <typename Answer>
  class MainThreadCall final : public WaitingCall {
   public:
    std::future<Answer> answer() { return promise_.get_future(); }
    // The work belongs to the waiting caller's frame, which is gone once the
    // call has been refused: it is run only while the call is still open.
    template <typename F>
    void run(F& work) {
      if (settled_) return;
      settled_ = true;
      try {
        if constexpr (std::is_void_v<Answer>) {
          work();
          promise_.set_value();
        } else {
          promise_.set_value(work());
        }
      } catch (...) {
        promise_.set_exception(std::current_exception());
      }
    }
    void refuse() override {
      if (settled_) return;
      settled_ = true;
      if constexpr (std::is_void_v<Answer>) {
        promise_.set_value();
      } else {
        promise_.set_value(Refused<Answer>::answer());
      }
    }

   private:
    std::promise<Answer> promise_;
    bool settled_ = false;
  };

  // Carries `work` out on the main thread and waits for its answer. The wait
  // ends with the loop: a call that the loop did not reach before it ended,
  // or that comes after, is refused at once (a thread of the pool or a
  // helper's reader asking for a window during the exit would otherwise wait
  // for ever, and the exit with it).
  template <typename F>
  auto on_main(F&& work) -> decltype(work()) {
    using Answer = decltype(work());
    if (QThread::currentThread() == app_.thread()) return work();
    auto call = std::make_shared<MainThreadCall<Answer>>();
    auto answer = call->answer();
    {
      std::lock_guard lock(cross_thread_mutex_);
      if (loop_ended_) {
        if constexpr (std::is_void_v<Answer>) {
          return;
        } else {
          return Refused<Answer>::answer();
        }
      }
      waiting_calls_.insert(call);
    }
    QMetaObject::invokeMethod(
        &calls_,
        [this, call, &work] {
          {
            std::lock_guard lock(cross_thread_mutex_);
            waiting_calls_.erase(call);
          }
          call->run(work);
        },
        Qt::QueuedConnection);
    return answer.get();
  }

  void refuse_waiting_calls() {
    std::set<std::shared_ptr<WaitingCall>> waiting;
    {
      std::lock_guard lock(cross_thread_mutex_);
      loop_ended_ = true;
      waiting.swap(waiting_calls_);
    }
    for (const auto& call : waiting) call->refuse();
  }

  template <typename F>
  Result<void> with_view(const std::string& label, F&& work) {
    return on_main([&]() -> Result<void> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      work(*found->second.view, found->second.description);
      return {};
    });
  }

  static Error no_webview(const std::string& label) {
    return make_error(ErrorCode::not_found, "no web view labelled " + label);
  }

  template <typename F>
  Result<void> with_child(const std::string& label, F&& work) {
    return on_main([&]() -> Result<void> {
      auto found = children_.find(label);
      if (found == children_.end() || !found->second.view) return no_webview(label);
      work(*found->second.view);
      return {};
    });
  }

  static void place_child(QWebEngineView& view, PhysicalPosition position, PhysicalSize size) {
    const qreal ratio = view.devicePixelRatioF();
    view.setGeometry(static_cast<int>(std::lround(position.x / ratio)), static_cast<int>(std::lround(position.y / ratio)),
                     static_cast<int>(std::lround(size.width / ratio)), static_cast<int>(std::lround(size.height / ratio)));
  }

  // A window that may not be resized keeps its new size fixed.
  static void resize_view(QWebEngineView& view, const WindowDescription& description, QSize size) {
    if (description.resizable) {
      view.resize(size);
    } else {
      view.setFixedSize(size);
    }
  }

  template <typename F>
  Result<bool> query_view(const std::string& label, F&& work) {
    return on_main([&]() -> Result<bool> {
      auto found = windows_.find(label);
      if (found == windows_.end() || !found->second.view) return no_window(label);
      return static_cast<bool>(work(*found->second.view));
    });
  }

  // Only a page of ours hears the bridge: a window that shows another origin
  // has none, and nothing is sent to one that is not on our origin right now.
  static bool bridged(const QtWindow& window) {
    return window.bridge && window.view && is_own_page(window.view->page()->url());
  }

  // How a window's page came to be: with its window, or made anew for a page
  // whose renderer died, before or after the program heard the end of a load
  // of the window's page.
  enum class Renewal { none, before_load, after_load };

  // The page of a window: of ours, with the bridge (`bridge` set) and the
  // program's scripts, or of another origin, with none of them. `renewals`:
  // the pages in a row, this one included, made anew without one loading.
  QWebEnginePage* make_page(QWebEngineView& view, const WindowDescription& description, qt::BridgeObject*& bridge,
                            Renewal renewal = Renewal::none, int renewals = 0) {
    const std::string label = description.label;
    const bool foreign = is_foreign_address(description.url);
    QWebEnginePage* page = foreign ? new QWebEnginePage(profile_, &view)
                                   : new OwnPage(profile_, &view, renewals, renewal == Renewal::after_load, [this, label] {
                                       QMetaObject::invokeMethod(&app_, [this, label] { renew_page(label); },
                                                                 Qt::QueuedConnection);
                                     });
    if (description.transparent) {
      page->setBackgroundColor(Qt::transparent);
    } else if (description.background) {
      const Rgba& colour = *description.background;
      page->setBackgroundColor(QColor(colour.red, colour.green, colour.blue, colour.alpha));
    }
    bridge = nullptr;
    // A page of another origin gets no channel, no bootstrap and none of the
    // program's scripts: there is nothing on it that could reach the shell.
    if (!foreign) {
      bridge = new qt::BridgeObject(
          [this, label](const QString& call_id, const QString& command, const QJsonValue& args) {
            handle_invoke(label, call_id.toStdString(), command.toStdString(), args);
          },
          page);
      auto* channel = new QWebChannel(page);
      channel->registerObject(QStringLiteral("velmoraBridge"), bridge);
      page->setWebChannel(channel, QWebEngineScript::MainWorld);

      page->scripts().insert(document_creation_script(QStringLiteral("velmora-bridge"), bootstrap_script(label, options_.error_report_dsn)));
      int index = 0;
      for (const auto& source : description.initialization_scripts) {
        page->scripts().insert(
            document_creation_script(QStringLiteral("velmora-init-%1").arg(index++), to_qt(source)));
      }
    }

    // Only the load that brings back what the window showed is a renewed
    // one: the program has already acted on that page's load once.
    auto renewed_load = std::make_shared<bool>(renewal == Renewal::after_load);
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [this, label, page, renewed_load] {
      if (page_load_handler_) {
        page_load_handler_({label, PageLoadStage::started, page->url().toString().toStdString(), *renewed_load});
      }
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [this, label, page, renewed_load](bool) {
      const bool renewed = std::exchange(*renewed_load, false);
      if (page_load_handler_) {
        page_load_handler_({label, PageLoadStage::finished, page->url().toString().toStdString(), renewed});
      }
    });
    return page;
  }

  // The windows of ours share two renderers: when one dies (a crash, the
  // out-of-memory killer) all of its windows go blank at once, the hidden
  // ones too, and the recorder would miss the next dictation. Each of them
  // gets a new page at the address it showed, in a live or a new renderer.
  // Loading the old pages again would not do: in a new renderer the engine
  // hands only the first of them their document-creation scripts, and the
  // others come back without a bridge, however often they load. The program
  // hears of it before the new page can report anything, so that it holds
  // what it sends there until the new page says it is ready, as at start.
  void renew_page(const std::string& label) {
    auto found = windows_.find(label);
    if (shutting_down_ || found == windows_.end() || !found->second.view) return;
    // The page loads now, in its turn or not; and a renderer gone during the start took the
    // first page with it, whose load would never be heard of.
    start_loads_.forget(label);
    first_page_done();
    QWebEngineView& view = *found->second.view;
    QWebEnginePage* old = view.page();
    const QUrl shown = old->url();
    const QUrl url = is_own_page(shown) ? shown : own_url(found->second.description.url);
    const auto* own = dynamic_cast<const OwnPage*>(old);
    const Renewal renewal =
        own != nullptr && own->window_finished_a_load() ? Renewal::after_load : Renewal::before_load;
    qt::BridgeObject* bridge = nullptr;
    view.setPage(make_page(view, found->second.description, bridge, renewal,
                           (own != nullptr ? own->renewals_without_load() : 0) + 1));
    found->second.bridge = bridge;
    old->deleteLater();
    deliver_window_event({WindowEventKind::page_renewed, label, {}, nullptr});
    view.setUrl(url);
  }

  static QUrl own_url(const std::string& path) {
    return QUrl(QStringLiteral("%1://%2/%3").arg(kScheme, kHost, to_qt(path)));
  }

  Result<void> create_window_here(const WindowDescription& description) {
    if (windows_.count(description.label) != 0) {
      return make_error(ErrorCode::invalid_argument, "a window labelled " + description.label + " already exists");
    }
    auto* view = new QWebEngineView();
    view->setAttribute(Qt::WA_DeleteOnClose);
    WindowDescription kept = description;
    kept.theme = theme_;
    view->setWindowFlags(window_flags(description));
    view->setWindowTitle(to_qt(description.title));
    if (!description.focus_on_show || !description.focusable) view->setAttribute(Qt::WA_ShowWithoutActivating);

    if (description.transparent) view->setAttribute(Qt::WA_TranslucentBackground);
    const bool foreign = is_foreign_address(description.url);
    qt::BridgeObject* bridge = nullptr;
    view->setPage(make_page(*view, description, bridge));

    const QSize size(static_cast<int>(description.size.width), static_cast<int>(description.size.height));
    view->resize(size);
    if (description.min_size) {
      view->setMinimumSize(static_cast<int>(description.min_size->width), static_cast<int>(description.min_size->height));
    }
    if (description.max_size) {
      view->setMaximumSize(static_cast<int>(description.max_size->width), static_cast<int>(description.max_size->height));
    }
    if (!description.resizable) view->setFixedSize(size);
    if (description.centered) {
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        view->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
      }
    }

    const std::string label = description.label;
    auto* filter = new WindowEventFilter(this, label, view);
    view->installEventFilter(filter);
    new qt::HiddenFrameSettler(view);
    QObject::connect(view, &QObject::destroyed, &app_, [this, label] { forget_window(label); });

    windows_[label] = QtWindow{view, bridge, filter, kept};
    {
      std::lock_guard lock(cross_thread_mutex_);
      page_labels_.insert(label);
    }
    load_page(view, description.label, description.page_loads_early,
              foreign ? QUrl(to_qt(description.url)) : own_url(description.url));
    if (description.visible) {
      if (description.fullscreen) {
        view->showFullScreen();
      } else if (description.maximized) {
        view->showMaximized();
      } else {
        view->show();
      }
    }
    return {};
  }

  // At start the first window's page and the early ones load at once, each in a renderer of
  // its own, then the rest (see StartPageLoads): the windows created with the first are mostly
  // hidden, and they join the two renderers' main threads.
  void load_page(QWebEngineView* view, const std::string& label, bool early, const QUrl& url) {
    const auto taken = start_loads_.add(label, early, [this, target = QPointer<QWebEngineView>(view), url] {
      if (target && !shutting_down_) target->setUrl(url);
    });
    if (taken != StartPageLoads::Taken::first) return;
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, &app_, [this] { first_page_done(); });
    QObject::connect(view, &QObject::destroyed, &app_, [this] { first_page_done(); });
  }

  void first_page_done() {
    if (shutting_down_ || !start_loads_.first_done()) return;
    // A page that never reports must not keep the held ones from loading for good.
    QTimer::singleShot(kHeldPageLoadsLimit, &app_, [this, alive = std::weak_ptr<const char>(alive_)] {
      if (!alive.expired()) start_loads_.release_held();
    });
  }

  void handle_invoke(const std::string& label, const std::string& call_id, std::string command,
                     const QJsonValue& args) {
    auto found = windows_.find(label);
    if (found == windows_.end() || !found->second.view) return;
    QPointer<qt::BridgeObject> bridge = found->second.bridge;
    // Replies may be settled on any thread; the page is written on the main one,
    // in the one queue of the page's messages, so that what the command
    // emitted before it settled reaches the page first. One settled on the
    // main thread before the command returns rides on the invoke's own answer.
    auto invoking = std::make_shared<bool>(true);
    Reply reply(command, [this, alive = std::weak_ptr<const char>(alive_), bridge, call_id, invoking](
                             bool ok, const std::string& json) {
      // A command that never ran (its task was still queued when the runtime
      // stopped) is answered when its task is destroyed, which can be after
      // the shell: nobody is left to hear it then.
      if (alive.expired()) return;
      std::string message = reply_message(call_id, ok, json);
      if (QThread::currentThread() == app_.thread() && *invoking) {
        send_outbox();
        if (bridge) bridge->hold(to_qt(message));
        return;
      }
      (void)hand_over(Outgoing{Outgoing::To::caller, {}, bridge, std::move(message)});
    });
    Invocation invocation{std::move(command), {}, label, std::move(reply), qt::tokens_from_json_value(args)};
    const PageOrigin origin = is_own_page(found->second.view->page()->url()) ? PageOrigin::own : PageOrigin::foreign;
    dispatch_invocation(*this, dispatch_, invoke_handler_, invocation, origin);
    *invoking = false;
  }

  Result<void> set_tray_here(const TrayDescription& tray) {
    QPixmap pixmap;
    if (!tray.icon_png.empty() &&
        !pixmap.loadFromData(tray.icon_png.data(), static_cast<uint>(tray.icon_png.size()), "PNG")) {
      return make_error(ErrorCode::invalid_argument, "tray icon is not a PNG image");
    }
    if (!tray_) {
      tray_ = new QSystemTrayIcon(&app_);
      // Qt reports a left click released on the icon as a trigger; the
      // context menu opens on the other button only.
      QObject::connect(tray_, &QSystemTrayIcon::activated, &app_, [this](QSystemTrayIcon::ActivationReason why) {
        if (!tray_icon_handler_) return;
        TrayIconEvent event;
        switch (why) {
          case QSystemTrayIcon::Trigger: break;
          case QSystemTrayIcon::DoubleClick: event.kind = TrayIconEventKind::double_click; break;
          case QSystemTrayIcon::MiddleClick: event.button = TrayButton::middle; break;
          case QSystemTrayIcon::Context: event.button = TrayButton::right; break;
          default: return;
        }
        tray_icon_handler_(event);
      });
    }
    tray_->setIcon(QIcon(pixmap));
    tray_->setToolTip(to_qt(tray.tooltip));
    replace_tray_menu(tray.menu);
    tray_->show();
    return {};
  }

  void fill_tray_menu(QMenu& menu, const std::vector<TrayMenuItem>& items) {
    for (const auto& item : items) {
      if (item.separator) {
        menu.addSeparator();
        continue;
      }
      if (!item.children.empty()) {
        QMenu* submenu = menu.addMenu(to_qt(item.text));
        submenu->setEnabled(item.enabled);
        fill_tray_menu(*submenu, item.children);
        continue;
      }
      QAction* action = menu.addAction(to_qt(item.text));
      action->setEnabled(item.enabled);
      if (item.checkable) {
        action->setCheckable(true);
        action->setChecked(item.checked);
      }
      QObject::connect(action, &QAction::triggered, &app_, [this, id = item.id] {
        if (tray_handler_) tray_handler_(id);
      });
    }
  }

  // A new menu each time: one the user holds open keeps its entries, and
  // goes once the event loop is past it.
  void replace_tray_menu(const std::vector<TrayMenuItem>& items) {
    auto* menu = new QMenu();
    fill_tray_menu(*menu, items);
    tray_->setContextMenu(menu);
    if (tray_menu_) tray_menu_->deleteLater();
    tray_menu_ = menu;
  }

  // A dialog object, not the static functions: only it takes a default suffix, which it adds
  // to a typed name before asking whether to replace an existing file.
  Result<std::optional<std::string>> file_dialog(const FileDialogOptions& options, QFileDialog::AcceptMode mode) {
    return on_main([&]() -> Result<std::optional<std::string>> {
      QWidget* parent = nullptr;
      if (options.parent_label) {
        auto found = windows_.find(*options.parent_label);
        if (found != windows_.end() && found->second.view) parent = found->second.view;
      }
      QFileDialog dialog(parent, to_qt(options.title), to_qt(options.default_path), filter_text(options.filters));
      dialog.setAcceptMode(mode);
      dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
      if (mode == QFileDialog::AcceptSave && !options.default_extension.empty()) {
        dialog.setDefaultSuffix(to_qt(options.default_extension));
      }
      if (dialog.exec() != QDialog::Accepted) return std::optional<std::string>();
      const QStringList chosen = dialog.selectedFiles();
      if (chosen.isEmpty() || chosen.front().isEmpty()) return std::optional<std::string>();
      return std::optional<std::string>(chosen.front().toStdString());
    });
  }

  static QString filter_text(const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const auto& filter : filters) {
      QStringList patterns;
      for (const auto& extension : filter.extensions) patterns << QStringLiteral("*.%1").arg(to_qt(extension));
      parts << QStringLiteral("%1 (%2)").arg(to_qt(filter.name), patterns.join(' '));
    }
    return parts.join(QStringLiteral(";;"));
  }

  void end_loop(int code) {
    if (!running_) {
      exit_before_run_ = code;
      return;
    }
    QApplication::exit(code);
  }

  void start_again(const std::vector<std::string>& args) {
    // The new process must find the single-instance lock free, or it would
    // hand itself over to this one, which is about to end.
    if (options_.instance) options_.instance->release();
    QStringList arguments;
    for (const auto& arg : args) arguments << to_qt(arg);
    QProcess::startDetached(QApplication::applicationFilePath(), arguments, QDir::currentPath());
  }

  QtShellOptions options_;
  DispatchSettings dispatch_;
  QApplication app_;
  // Receives the synchronous calls of other threads, apart from other posted
  // work, so that a main thread waiting for a worker can run just those.
  QObject calls_;
  // What other threads share with the main one. The labels mirror the keys
  // of windows_ (changed with them, on the main thread).
  std::mutex cross_thread_mutex_;
  std::set<std::string> page_labels_;
  std::deque<Outgoing> outbox_;
  // Expires when the shell goes: see the replies of handle_invoke.
  std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
  bool outbox_drain_posted_ = false;
  std::set<std::shared_ptr<WaitingCall>> waiting_calls_;
  // From the end of a run of the loop until the next one (for the program:
  // from its exit on).
  bool loop_ended_ = false;
  bool sending_outbox_ = false;
  std::atomic<std::uint64_t> focused_window_{0};
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<QtCookieManager> cookies_;
  std::map<std::string, QtWindow> windows_;
  std::map<std::string, QtChildView> children_;
  std::mutex opener_mutex_;
  Opener opener_;
  StartPageLoads start_loads_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  Theme theme_ = Theme::follow_system;
  bool running_ = false;
  bool shutting_down_ = false;
  std::optional<int> exit_before_run_;
  std::optional<std::vector<std::string>> pending_restart_;

  InvokeHandler invoke_handler_;
  std::function<void(const WindowEvent&)> window_handler_;
  std::function<void(const PageLoadEvent&)> page_load_handler_;
  std::function<void(ExitRequest&)> exit_handler_;
  std::function<void(const std::string&)> tray_handler_;
  std::function<void(const TrayIconEvent&)> tray_icon_handler_;
};

bool WindowEventFilter::eventFilter(QObject* watched, QEvent* event) {
  if (dying_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Close: {
      if (!closing_on_purpose) {
        CloseRequest request;
        shell_->deliver_window_event({WindowEventKind::close_requested, label_, {}, &request});
        if (request.prevented()) {
          event->ignore();
          return true;
        }
      }
      dying_ = true;
      break;
    }
    case QEvent::Show:
      shell_->window_shown(label_);
      break;
    case QEvent::WindowActivate:
      shell_->deliver_window_event({WindowEventKind::focus_gained, label_, {}, nullptr});
      break;
    case QEvent::WindowDeactivate:
      if (deactivation_sync_later && window_->isVisible()) {
        // Gone at once, inside the deactivation; the shell's own idea of the
        // window follows from the loop, unless it was shown again by then.
        window_->hide();
        if (deactivation_hidden_now) deactivation_hidden_now();
        QPointer<QWidget> window = window_;
        QMetaObject::invokeMethod(
            this,
            [window, sync = deactivation_sync_later] {
              if (window && !window->isVisible()) sync();
            },
            Qt::QueuedConnection);
      }
      shell_->deliver_window_event({WindowEventKind::focus_lost, label_, {}, nullptr});
      break;
    case QEvent::Resize: {
      const QSize size = static_cast<QResizeEvent*>(event)->size();
      const qreal ratio = window_->devicePixelRatioF();
      shell_->deliver_window_event({WindowEventKind::resized, label_,
                                    PhysicalSize{static_cast<std::int32_t>(size.width() * ratio),
                                                 static_cast<std::int32_t>(size.height() * ratio)},
                                    nullptr});
      break;
    }
    case QEvent::Move:
      shell_->deliver_window_event({WindowEventKind::moved, label_, {}, nullptr});
      break;
    case QEvent::WindowStateChange: {
      // Without a window manager (a bare X server) entering or leaving
      // fullscreen or maximised changes no geometry, so no resize would
      // follow; callers (and pages, which re-read the maximised state on
      // every resize) wait for a size change to learn that the state changed.
      const auto before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
      if ((before ^ window_->windowState()) & (Qt::WindowFullScreen | Qt::WindowMaximized)) {
        const qreal ratio = window_->devicePixelRatioF();
        shell_->deliver_window_event({WindowEventKind::resized, label_,
                                      PhysicalSize{static_cast<std::int32_t>(window_->width() * ratio),
                                                   static_cast<std::int32_t>(window_->height() * ratio)},
                                      nullptr});
      }
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

std::unique_ptr<Shell> make_qt_shell(int& argc, char** argv, QtShellOptions options) {
  // Read by the engine when the first profile is made.
  const std::string flags = chromium_flags([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
  ::setenv(kChromiumFlagsVariable, flags.c_str(), 1);
  qt::route_qt_messages();
  // Custom schemes must be known to the engine before the application exists.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the pages need a secure context (microphone, module scripts).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
  QWebEngineUrlScheme child_events(kChildEventScheme);
  child_events.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  QWebEngineUrlScheme::registerScheme(child_events);
  return std::make_unique<QtShell>(argc, argv, std::move(options));
}

}  // namespace velmora::shell
