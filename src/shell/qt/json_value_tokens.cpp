#include "shell/qt/json_value_tokens.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <cmath>
#include <cstdio>

#include "common/json/tokenize.h"

namespace velmora::shell::qt {

namespace {

// Below this a JavaScript number prints as plain digits; at and above it, with
// an exponent, which text reads as a floating-point number.
constexpr double kDigitsLimit = 1e21;
constexpr double kUnsignedLimit = 18446744073709551616.0;  // 2^64

class Walk {
 public:
  explicit Walk(json::TokenBuffer& buffer) : buffer_(buffer) {}

  void value(const QJsonValue& value, std::size_t depth) {
    if (failed()) return;
    switch (value.type()) {
      case QJsonValue::Null:
      case QJsonValue::Undefined: push(json::TokenKind::null_value); return;
      case QJsonValue::Bool: push(json::TokenKind::boolean).number.boolean = value.toBool(); return;
      case QJsonValue::Double: number(value); return;
      case QJsonValue::String: string(json::TokenKind::string, value.toString()); return;
      case QJsonValue::Array: {
        if (!enter(depth)) return;
        push(json::TokenKind::begin_array);
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) this->value(element, depth + 1);
        if (!failed()) push(json::TokenKind::end_array);
        return;
      }
      case QJsonValue::Object: {
        if (!enter(depth)) return;
        push(json::TokenKind::begin_object);
        const QJsonObject object = value.toObject();
        for (auto member = object.begin(); member != object.end() && !failed(); ++member) {
          string(json::TokenKind::key, member.key());
          this->value(member.value(), depth + 1);
        }
        if (!failed()) push(json::TokenKind::end_object);
        return;
      }
    }
  }

 private:
  bool failed() const { return buffer_.syntax_error.has_value(); }

  json::Token& push(json::TokenKind kind) {
    json::Token& token = buffer_.tokens.emplace_back();
    token.kind = kind;
    return token;
  }

  bool enter(std::size_t depth) {
    if (depth < json::max_nesting_depth) return true;
    buffer_.syntax_error = make_error(ErrorCode::invalid_argument, "recursion limit exceeded");
    return false;
  }

  void string(json::TokenKind kind, const QString& text) {
    if (!QStringView(text).isValidUtf16()) {
      buffer_.syntax_error = make_error(ErrorCode::invalid_argument, "invalid string: a lone UTF-16 surrogate");
      return;
    }
    const QByteArray utf8 = text.toUtf8();
    push(kind).text.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  }

  void number(const QJsonValue& value) {
    // toVariant() is the public way to ask how Qt stored the number.
    const QVariant stored = value.toVariant();
    if (stored.typeId() == QMetaType::LongLong) {
      const qint64 integer = stored.toLongLong();
      if (integer < 0) {
        push(json::TokenKind::integer).number.integer = integer;
      } else {
        push(json::TokenKind::unsigned_integer).number.unsigned_integer = static_cast<std::uint64_t>(integer);
      }
      return;
    }
    const double floating = value.toDouble();
    const bool integral = std::isfinite(floating) && std::trunc(floating) == floating;
    if (integral && floating >= 0 && floating < kUnsignedLimit) {
      push(json::TokenKind::unsigned_integer).number.unsigned_integer = static_cast<std::uint64_t>(floating);
      return;
    }
    if (integral && std::fabs(floating) < kDigitsLimit) {
      json::Token& token = push(json::TokenKind::big_integer);
      token.number.floating = floating;
      char digits[32];
      const int length = std::snprintf(digits, sizeof digits, "%.0f", floating);
      token.text.assign(digits, static_cast<std::size_t>(length));
      return;
    }
    json::Token& token = push(json::TokenKind::floating);
    token.number.floating = floating;
    token.text = QByteArray::number(floating, 'g', QLocale::FloatingPointShortest).toStdString();
  }

  json::TokenBuffer& buffer_;
};

}  // namespace

json::TokenBuffer tokens_from_json_value(const QJsonValue& value) {
  json::TokenBuffer buffer;
  Walk(buffer).value(value, 0);
  return buffer;
}

}  // namespace velmora::shell::qt
