// The anchors velmora's shell figures are read against: a bare Qt WebEngine
// window, set up for the display as velmora sets itself up, with nothing of
// velmora in it. Run by bench/shell_roundtrip.mjs beside velmora itself.
//
//   shell_anchor --startup     loads a trivial page; prints "loaded <epoch ms>",
//                              the page's own clock at its load event's end
//   shell_anchor --roundtrip   a bare QWebChannel call taking a plain string,
//                              timed inside the page as velmora's call is;
//                              prints "name value unit" lines
//   shell_anchor --idle        as --startup, then stays up with its page shown
//                              until it is ended (bench/memory.mjs weighs it)

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/known_folders.h"
#include "shell/display_check.h"
#include "shell_anchor.h"

namespace {

const char* const kStartupPage = R"(<!doctype html><html><head><title>anchor</title></head><body><p>bare</p>
<script>
addEventListener('load', () => setTimeout(() => {
  const navigation = performance.getEntriesByType('navigation')[0];
  document.title = 'loaded ' + (performance.timeOrigin + navigation.loadEventEnd);
}, 0));
</script></body></html>)";

// Timed as bench/shell_roundtrip.mjs times velmora's invoke: warm-up calls
// first, then one call at a time, each awaited before the next.
const char* const kRoundTripPage = R"(<!doctype html><html><head><title>anchor</title>
<script src="qrc:///qtwebchannel/qwebchannel.js"></script></head><body>
<script>
new QWebChannel(qt.webChannelTransport, async (channel) => {
  const bridge = channel.objects.anchor;
  const waiting = new Map();
  let next = 1;
  const receive = (answer) => {
    const reply = JSON.parse(answer);
    const done = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (done) done(reply.value);
  };
  const call = (text) => new Promise((resolve) => {
    const id = String(next++);
    waiting.set(id, resolve);
    bridge.call(id, text, receive);
  });
  async function time(bytes, count) {
    const text = 'x'.repeat(bytes);
    for (let i = 0; i < Math.min(20, count); i += 1) await call(text);
    const samples = [];
    for (let i = 0; i < count; i += 1) {
      const start = performance.now();
      await call(text);
      samples.push(performance.now() - start);
    }
    const mean = samples.reduce((sum, value) => sum + value, 0) / count;
    samples.sort((a, b) => a - b);
    return { median: samples[Math.floor(count / 2)], mean };
  }
  const small = await time(100, 2000);
  const large = await time(1 << 20, 60);
  document.title = 'figures ' + JSON.stringify({ small, large });
});
</script></body></html>)";

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool roundtrip = argc > 1 && std::strcmp(argv[1], "--roundtrip") == 0;
  const bool idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
  const bool startup = idle || (argc > 1 && std::strcmp(argv[1], "--startup") == 0);
  if (!roundtrip && !startup) {
    std::fprintf(stderr, "usage: shell_anchor --startup | --idle | --roundtrip\n");
    return 2;
  }
  for (const auto& [name, value] : velmora::shell::software_rendering_settings(
           velmora::platform::process_environment(), velmora::shell::probe_x_direct_rendering)) {
    ::setenv(name.c_str(), value.c_str(), 0);
  }
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(880, 600);
  AnchorBridge bridge;
  QWebChannel channel;
  channel.registerObject(QStringLiteral("anchor"), &bridge);
  view.page()->setWebChannel(&channel);
  QObject::connect(view.page(), &QWebEnginePage::titleChanged, &app, [&app, idle](const QString& title) {
    if (title.startsWith(QStringLiteral("loaded "))) {
      print_line(title.toStdString());
      if (!idle) app.quit();
    } else if (title.startsWith(QStringLiteral("figures "))) {
      const QJsonObject figures = QJsonDocument::fromJson(title.mid(8).toUtf8()).object();
      const auto value = [&figures](const char* size, const char* which) {
        return figures.value(QLatin1String(size)).toObject().value(QLatin1String(which)).toDouble();
      };
      char line[128];
      std::snprintf(line, sizeof line, "bare_webchannel_roundtrip_100B_mean %.3f ms", value("small", "mean"));
      print_line(line);
      std::snprintf(line, sizeof line, "bare_webchannel_roundtrip_100B_median %.3f ms", value("small", "median"));
      print_line(line);
      std::snprintf(line, sizeof line, "bare_webchannel_roundtrip_1MiB_median %.3f ms", value("large", "median"));
      print_line(line);
      app.quit();
    }
  });
  view.setHtml(QString::fromUtf8(startup ? kStartupPage : kRoundTripPage), QUrl(QStringLiteral("qrc:///anchor/")));
  view.show();
  return app.exec();
}
