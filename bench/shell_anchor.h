#pragma once

// The web channel object of the bare anchor page: one call in, one message
// out, nothing read in between. Kept in a header so moc sees it.

#include <QObject>
#include <QString>

class AnchorBridge : public QObject {
  Q_OBJECT

 public slots:
  // A reply of velmora's own shape, so both sides parse the same on the way back.
  void call(const QString& call_id, const QString& text) {
    (void)text;
    emit message(QStringLiteral("{\"kind\":\"reply\",\"id\":\"") + call_id + QStringLiteral("\",\"ok\":true,\"value\":null}"));
  }

 signals:
  void message(const QString& text);
};
