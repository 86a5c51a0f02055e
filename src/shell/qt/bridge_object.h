#pragma once

// The object a page sees as `velmoraBridge` over Qt WebChannel. Kept in a
// header of its own: moc reads a .cpp whose raw strings hold "//" as comments
// and skips it.

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <functional>
#include <utility>

namespace velmora::shell::qt {

class BridgeObject : public QObject {
  Q_OBJECT

 public:
  // The arguments come as the value the page passed (an object, when the page
  // is well-formed), parsed once by the channel with its message.
  using InvokeSink = std::function<void(const QString& call_id, const QString& command, const QJsonValue& args)>;

  BridgeObject(InvokeSink sink, QObject* parent) : QObject(parent), sink_(std::move(sink)) {}

  void send(const QString& message_json) {
    release_held();
    emit message(message_json);
  }

  // A reply settled while its own invoke still runs waits here and leaves as
  // that invoke's answer: one message back instead of a signal and an empty
  // answer. Anything sent meanwhile first lets it go, so the page still hears
  // the reply before what the command sent after settling it.
  void hold(const QString& message_json) {
    release_held();
    held_ = message_json;
  }

 public slots:
  QString invoke(const QString& call_id, const QString& command, const QJsonValue& args) {
    sink_(call_id, command, args);
    return std::exchange(held_, QString());
  }

 signals:
  void message(const QString& message_json);

 private:
  void release_held() {
    if (!held_.isEmpty()) emit message(std::exchange(held_, QString()));
  }

  InvokeSink sink_;
  QString held_;
};

}  // namespace velmora::shell::qt
