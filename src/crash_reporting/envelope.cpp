/*
 * Turns a captured event or a finished transaction into the text that is posted to Sentry. Both
 * entry points build a JSON item, leave out optional fields that are unset or empty, and hand it
 * to frame(), which puts the two header lines in front. No state is shared between calls except a
 * random generator per thread. The caller fills in ids, release, user and tags beforehand; nothing
 * here looks them up.
 */
#include "crash_reporting/envelope.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include <random>

namespace velmora::crash_reporting {
namespace {

using nlohmann::json;

double seconds_since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Splits the time into whole seconds and leftover milliseconds, since strftime has no field for a
// fraction: 1500 ms gives "1970-01-01T00:00:01" plus ".500Z". The zero padding matters, because 5
// ms must read ".005", not ".5".
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03lldZ", static_cast<long long>(millis % 1000));
  return std::string(text) + fraction;
}

// Unset fields are omitted rather than written as null; only the id is written unconditionally.
json user_json(const ReportUser& user) {
  json out = {{"id", user.id}};
  if (user.email) out["email"] = *user.email;
  if (user.ip_address) out["ip_address"] = *user.ip_address;
  if (user.username) out["username"] = *user.username;
  return out;
}

json sdk_json(const SdkInfo& sdk) {
  return {{"name", sdk.name}, {"version", sdk.version}, {"integrations", sdk.integrations}};
}

// Compact output keeps a value on one line, with line breaks inside strings escaped, which the
// line-based envelope depends on. The replace handler puts U+FFFD where a string is not valid
// UTF-8; the default handler would throw and the report would be lost.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string frame(const Dsn& dsn, const std::string& event_id, const char* type, const json& item,
                  const SdkInfo& sdk, std::chrono::system_clock::time_point now) {
  // Serialised before the headers because "length" must be the byte count of exactly this text,
  // after any replacement of bad UTF-8. The line break that ends the envelope is not counted.
  const std::string payload = dump(item);
  const json header = {{"event_id", event_id}, {"dsn", dsn.text}, {"sent_at", rfc3339_utc(now)}, {"sdk", sdk_json(sdk)}};
  const json item_header = {{"type", type}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump(header) + "\n" + dump(item_header) + "\n" + payload + "\n";
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  // One generator per thread, seeded on that thread's first call, so callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Each draw yields one byte and so two digits: 0xAF becomes "af", and 16 bytes make a 32-digit
    // id.
    const auto byte = static_cast<unsigned>(generator() & 0xFF);
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::string event_envelope(const Dsn& dsn, const ReportEvent& event, const SdkInfo& sdk,
                           std::chrono::system_clock::time_point now) {
  json item = {{"event_id", event.event_id},
               {"timestamp", seconds_since_epoch(now)},
               {"platform", "native"},
               {"level", event.level},
               {"sdk", sdk_json(sdk)}};
  if (!event.message.empty()) item["message"] = {{"formatted", event.message}};
  // Either half is enough to write an exception, so the other may be an empty string. The values
  // list holds this single entry.
  if (!event.exception_type.empty() || !event.exception_value.empty()) {
    item["exception"] = {{"values", json::array({{{"type", event.exception_type}, {"value", event.exception_value}}})}};
  }
  if (event.release) item["release"] = *event.release;
  if (event.environment) item["environment"] = *event.environment;
  if (event.dist) item["dist"] = *event.dist;
  if (event.server_name) item["server_name"] = *event.server_name;
  if (event.user) item["user"] = user_json(*event.user);
  if (event.request) {
    const ReportRequest& request = *event.request;
    item["request"] = {{"url", request.url},       {"method", request.method},   {"data", request.data},
                       {"query_string", request.query_string}, {"cookies", request.cookies},
                       {"headers", request.headers}, {"env", request.env}};
  }
  if (!event.tags.empty()) item["tags"] = event.tags;
  return frame(dsn, event.event_id, "event", item, sdk, now);
}

std::string transaction_envelope(const Dsn& dsn, const TransactionRecord& transaction, const SdkInfo& sdk,
                                 std::chrono::system_clock::time_point now) {
  // The item's own times are the transaction's start and finish, in fractional seconds, and give
  // its duration; `now` goes only into the envelope's sent_at. The trace context carries the ids,
  // and the span list is empty because a record has no child spans.
  json item = {{"type", "transaction"},
               {"event_id", transaction.event_id},
               {"transaction", transaction.name},
               {"start_timestamp", seconds_since_epoch(transaction.started)},
               {"timestamp", seconds_since_epoch(transaction.finished)},
               {"platform", "native"},
               {"contexts",
                {{"trace",
                  {{"trace_id", transaction.trace_id},
                   {"span_id", transaction.span_id},
                   {"op", transaction.operation},
                   {"status", transaction.status}}}}},
               {"spans", json::array()},
               {"sdk", sdk_json(sdk)}};
  if (transaction.release) item["release"] = *transaction.release;
  if (transaction.environment) item["environment"] = *transaction.environment;
  if (transaction.server_name) item["server_name"] = *transaction.server_name;
  if (transaction.user) item["user"] = user_json(*transaction.user);
  if (!transaction.tags.empty()) item["tags"] = transaction.tags;
  return frame(dsn, transaction.event_id, "transaction", item, sdk, now);
}

}  // namespace velmora::crash_reporting
