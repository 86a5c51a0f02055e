// What a page hears from its bridge object, in the order it hears it: the
// reply of a call settled before the call returns comes back as the call's
// answer, and never after something the command sent once it had settled.

#include <gtest/gtest.h>

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "shell/qt/bridge_object.h"

namespace {

using velmora::shell::qt::BridgeObject;

struct Heard {
  std::vector<std::string> messages;
  std::string answer;
};

// Invokes once with `command` run as the call's body; the page's side is the
// signal (in order) and the invoke's answer.
Heard invoke_with(const std::function<void(BridgeObject&)>& command) {
  QObject parent;
  BridgeObject* bridge = nullptr;
  bridge = new BridgeObject([&](const QString&, const QString&, const QJsonValue&) { command(*bridge); }, &parent);
  Heard heard;
  QObject::connect(bridge, &BridgeObject::message,
                   [&](const QString& message) { heard.messages.push_back(message.toStdString()); });
  heard.answer = bridge->invoke(QStringLiteral("1"), QStringLiteral("c"), QJsonValue()).toStdString();
  return heard;
}

TEST(BridgeObject, KeepsTheOrderOfRepliesAndEvents_WhicheverWayTheReplyLeaves) {
  struct Case {
    const char* name;
    std::function<void(BridgeObject&)> command;
    std::vector<std::string> messages;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"settled at once", [](BridgeObject& b) { b.hold("reply"); }, {}, "reply"},
      {"an event, then settled", [](BridgeObject& b) { b.send("event"); b.hold("reply"); }, {"event"}, "reply"},
      {"settled, then an event", [](BridgeObject& b) { b.hold("reply"); b.send("event"); }, {"reply", "event"}, ""},
      {"settled later", [](BridgeObject&) {}, {}, ""},
      // A call made from a modal loop inside a command settles after the outer one.
      {"two settled", [](BridgeObject& b) { b.hold("outer"); b.hold("inner"); }, {"outer"}, "inner"},
  };
  for (const auto& c : cases) {
    const Heard heard = invoke_with(c.command);
    EXPECT_EQ(heard.messages, c.messages) << c.name;
    EXPECT_EQ(heard.answer, c.answer) << c.name;
  }
}

}  // namespace
