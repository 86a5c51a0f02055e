#pragma once

// The object a page sees as `velmoraBridge` over Qt WebChannel. Kept in a
// header of its own: moc reads a .cpp whose raw strings hold "//" as comments
// and skips it.

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <functional>

namespace velmora::shell::qt {

class BridgeObject : public QObject {
  Q_OBJECT

 public:
  // The arguments come as the value the page passed (an object, when the page
  // is well-formed), parsed once by the channel with its message.
  using InvokeSink = std::function<void(const QString& call_id, const QString& command, const QJsonValue& args)>;

  BridgeObject(InvokeSink sink, QObject* parent) : QObject(parent), sink_(std::move(sink)) {}

  void send(const QString& message_json) { emit message(message_json); }

 public slots:
  void invoke(const QString& call_id, const QString& command, const QJsonValue& args) {
    sink_(call_id, command, args);
  }

 signals:
  void message(const QString& message_json);

 private:
  InvokeSink sink_;
};

}  // namespace velmora::shell::qt
