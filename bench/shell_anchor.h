#pragma once

// The web channel object of the bare anchor page: one call in, its answer
// back as the call's own return value (the channel's cheapest round trip),
// nothing read in between. Kept in a header so moc sees it.

#include <QObject>
#include <QString>

class AnchorBridge : public QObject {
  Q_OBJECT

 public slots:
  // A reply of velmora's own shape, so both sides parse the same on the way back.
  QString call(const QString& call_id, const QString& text) {
    (void)text;
    return QStringLiteral("{\"kind\":\"reply\",\"id\":\"") + call_id + QStringLiteral("\",\"ok\":true,\"value\":null}");
  }
};
