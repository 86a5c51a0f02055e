/*
 * Covers the path of a ticket answer from HTTP status and body to a usable ticket or a service
 * error. decode_realtime_envelope reads the outer document, map_realtime_http_error turns refusals
 * into errors, decode_ticket reads the data, and the address and version checks follow.
 * read_ticket_answer runs these steps together, and the other tests take them one by one. Decoding
 * judges types and ranges, while validate_ticket_v1 judges the values, so a ticket may decode and
 * still be refused. Most cases start from a fresh copy of the valid ticket_object and change one
 * thing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "realtime/service_error.h"
#include "realtime/service_error_print.h"
#include "realtime/ticket.h"

namespace {

using namespace velmora::realtime;
using velmora::json::RawJson;

// A ticket that passes the checks. It has no capabilities member and carries an unknown
// futurePolicy, so each test that decodes it also covers the defaults and the skipping of unknown
// members. The ticket value appears twice, in the member and in the URL, and the two must stay
// equal.
nlohmann::json ticket_object() {
  return nlohmann::json::parse(R"({
    "websocketUrl":"wss://rt.example/ws?a=1&ticket=t-1","ticket":"t-1","ticketExpiresAt":"2026-01-01T00:00:00Z",
    "protocolVersion":1,
    "connectionPolicy":{"heartbeatIntervalMs":15000,"heartbeatTimeoutMs":5000,"idleTimeoutMs":60000,"maxLifetimeMs":600000},
    "audioPolicy":{"encoding":"PCM_S16LE","sampleRateHz":16000,"channels":1,"recommendedFrameDurationMs":40,
                   "maxAudioFrameBytes":1280,"maxRecordingDurationMs":300000,"maxAudioBytes":9600000},
    "limits":{"maxActiveRecordings":1,"maxInFlightGenerations":2},
    "futurePolicy":{"x":1}})");
}

// Builds the envelope by joining text, with code 0 so that the data is read as a ticket.
std::string envelope(const nlohmann::json& data) { return R"({"code":0,"msg":"","data":)" + data.dump() + "}"; }

TEST(TicketRecords, DecodeStrictlyAndWriteInDeclarationOrder) {
  auto ticket = decode_ticket(RawJson{ticket_object().dump()});
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message;
  // The written text shows two effects of decoding: futurePolicy is gone, and the absent
  // capabilities appear with both flags false.
  EXPECT_EQ(write_ticket_json(ticket.value()),
            R"({"websocketUrl":"wss://rt.example/ws?a=1&ticket=t-1","ticket":"t-1","ticketExpiresAt":"2026-01-01T00:00:00Z",)"
            R"("protocolVersion":1,"connectionPolicy":{"heartbeatIntervalMs":15000,"heartbeatTimeoutMs":5000,)"
            R"("idleTimeoutMs":60000,"maxLifetimeMs":600000},"audioPolicy":{"encoding":"PCM_S16LE","sampleRateHz":16000,)"
            R"("channels":1,"recommendedFrameDurationMs":40,"maxAudioFrameBytes":1280,"maxRecordingDurationMs":300000,)"
            R"("maxAudioBytes":9600000},"limits":{"maxActiveRecordings":1,"maxInFlightGenerations":2},)"
            R"("capabilities":{"generationStreaming":false,"segmentResumeV1":false}})");
  // The defaults differ by direction. A request offers both capabilities, while a ticket that says
  // nothing about them grants neither.
  EXPECT_EQ(write_ticket_request_json(RealtimeTicketRequest{}),
            R"({"protocolVersion":1,"capabilities":{"generationStreaming":true,"segmentResumeV1":true}})");

  struct Case {
    const char* what;
    const char* pointer;
    nlohmann::json value;
    bool decodes;
  };
  // The numbers sit at the edges of their types: 256 is one past an 8-bit field, and the largest
  // 64-bit value must still fit maxAudioBytes. 1.0 and 16000.0 are refused although they are
  // whole, because they are written as floating point. Version 2 decodes, since the version is
  // judged later by validate_ticket_v1. An absent capabilities member is fine, but an explicit
  // null is not.
  const Case cases[] = {
      {"protocolVersion 256", "/protocolVersion", 256, false},
      {"protocolVersion -1", "/protocolVersion", -1, false},
      {"protocolVersion string", "/protocolVersion", "1", false},
      {"protocolVersion 1.0", "/protocolVersion", 1.0, false},
      {"protocolVersion 2 decodes", "/protocolVersion", 2, true},
      {"sampleRateHz 16000.0", "/audioPolicy/sampleRateHz", 16000.0, false},
      {"channels 256", "/audioPolicy/channels", 256, false},
      {"maxAudioBytes u64 max", "/audioPolicy/maxAudioBytes", 18446744073709551615ULL, true},
      {"capabilities null", "/capabilities", nullptr, false},
      {"capabilities partial", "/capabilities", {{"segmentResumeV1", true}}, true},
      {"limits as short array", "/limits", {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json object = ticket_object();
    // Indexing by pointer creates a member that does not exist yet, which is how the capabilities
    // rows add theirs to an object that has none.
    object[nlohmann::json::json_pointer(c.pointer)] = c.value;
    auto decoded = decode_ticket(RawJson{object.dump()});
    EXPECT_EQ(decoded.has_value(), c.decodes) << (decoded.has_value() ? "" : decoded.error().message);
  }
  nlohmann::json partial = ticket_object();
  partial["capabilities"] = {{"segmentResumeV1", true}};
  auto caps = decode_ticket(RawJson{partial.dump()});
  ASSERT_TRUE(caps.has_value());
  // The flag that was left out, generationStreaming, takes its default of false, and the one given
  // stays true.
  EXPECT_EQ(caps.value().capabilities, (RealtimeNegotiatedCapabilities{false, true}));

  nlohmann::json short_limits = ticket_object();
  // This assigns the array [1], not the number 1. A record may come as an array of its members in
  // order, but then it must hold all of them: here one of two.
  short_limits["limits"] = {1};
  EXPECT_EQ(decode_ticket(RawJson{short_limits.dump()}).error().message,
            "invalid length 1, expected struct RealtimeLimits with 2 elements");
  nlohmann::json missing = ticket_object();
  missing.erase("ticket");
  // Two faults at once show which is reported first. When the wrong type is repaired below, the
  // missing ticket comes to light.
  missing["audioPolicy"]["channels"] = "1";
  // Present members are read first (in byte order of names), the missing one is noticed last.
  EXPECT_EQ(decode_ticket(RawJson{missing.dump()}).error().message,
            "invalid type: string \"1\", expected u8");
  missing["audioPolicy"]["channels"] = 1;
  EXPECT_EQ(decode_ticket(RawJson{missing.dump()}).error().message, "missing field `ticket`");
}

// The envelope needs a code, while msg and data may be absent. A null data reads the same as no
// data, but a null msg is refused.
TEST(TicketRecords, EnvelopeIsOneStrictDocument) {
  EXPECT_TRUE(decode_realtime_envelope(R"( {"code":0} )").has_value());
  auto null_data = decode_realtime_envelope(R"({"code":0,"data":null})");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_FALSE(null_data.value().data.has_value());
  EXPECT_EQ(null_data.value().msg, "");
  // In order: a repeated code, no code, a second document after the first, a null msg, a
  // floating-point code, a code one past the 32-bit maximum of 2147483647, an empty body and a
  // body that is not JSON.
  const char* refused[] = {R"({"code":0,"code":1})", R"({"msg":"m","data":{}})", R"({"code":0}{"code":0})",
                           R"({"code":0,"msg":null})", R"({"code":1.0})", R"({"code":2147483648})", "", "<html>"};
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_realtime_envelope(body).has_value());
  }
  EXPECT_NE(decode_realtime_envelope(R"({"code":0,"code":1})").error().message.find("duplicate field `code`"),
            std::string::npos);
  // A ticket whose member repeats keeps the last value (read as a parsed value).
  auto twice = read_ticket_answer(200, R"({"code":0,"data":{"ticket":"old",)" + ticket_object().dump().substr(1) + "}",
                                  std::nullopt);
  ASSERT_FALSE(service_error_of(twice)) << service_error_of(twice)->message;
  EXPECT_EQ(std::get<RealtimeTicketResponse>(twice).ticket, "t-1");
}

TEST(TicketRecords, NestingDeeperThanTheReaderAllowsIsRefused) {
  // 127 arrays inside the envelope's own object make 128 levels. The brackets are balanced, so
  // depth is the one reason to refuse this text.
  std::string deep = R"({"code":0,"data":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto read = decode_realtime_envelope(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("recursion limit exceeded"), std::string::npos) << read.error().message;
}

// One row of the mapping: the HTTP status and the body that arrived, and the complete error
// expected from them.
struct MappingCase {
  std::uint16_t http;
  const char* body;  // nullptr: no envelope
  ServiceCommandError expected;
};

TEST(RealtimeRefusals, MapRowByRow) {
  const std::string http500 = "实时语音服务请求失败（HTTP 500）。";
  const std::string expired(login_expired_text());
  // The rows show which source wins. A body code of 401, 410 or 500 replaces an HTTP status of
  // 200, but 404 does not, and HTTP 502 stays 502 beside a body code of 401. A msg that is not
  // blank is trimmed and used as the message. A retryable flag in data overrides the default for
  // the status. A blank errorCode is passed over while its traceId is kept, but an errorCode of
  // the wrong type loses the traceId too. Data may also be an array, read by position, and its
  // errorCode is kept untrimmed.
  const MappingCase cases[] = {
      {503, nullptr, {503, "TICKET_HTTP_503", "实时语音服务请求失败（HTTP 503）。", true, ""}},
      {401, nullptr, {401, "TICKET_HTTP_401", expired, false, ""}},
      {429, nullptr, {429, "TICKET_HTTP_429", "实时语音服务请求失败（HTTP 429）。", false, ""}},
      {200, R"({"code":401,"msg":""})", {401, "TICKET_API_401", expired, false, ""}},
      {200, R"({"code":404,"msg":""})", {200, "TICKET_API_404", "实时语音服务请求失败（HTTP 200）。", false, ""}},
      {200, R"({"code":500,"msg":" \u3000 "})", {500, "TICKET_API_500", http500, true, ""}},
      {401, R"({"code":401,"msg":"","data":{"errorCode":"AUTH_REQUIRED","traceId":"tr-1"}})",
       {401, "AUTH_REQUIRED", expired, false, "tr-1"}},
      {502, R"({"code":401,"msg":"  会话过期 "})", {502, "TICKET_API_401", "会话过期", true, ""}},
      {500, R"({"code":-1,"msg":"","data":{"retryable":false}})", {500, "TICKET_API_-1", http500, false, ""}},
      {500, R"({"code":0,"msg":"","data":{"errorCode":"  ","traceId":"tr-2"}})", {500, "TICKET_HTTP_500", http500, true, "tr-2"}},
      {500, R"({"code":0,"msg":"","data":{"errorCode":7,"traceId":"tr-3"}})", {500, "TICKET_HTTP_500", http500, true, ""}},
      {200, R"({"code":410,"msg":"","data":[" E ",true]})", {410, " E ", "实时语音服务请求失败（HTTP 410）。", true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.http) + " " + (c.body ? c.body : "none"));
    // Left empty for a row without a body, which stands for an answer whose envelope could not be
    // read and is mapped from the HTTP status alone.
    std::optional<RealtimeApiResponse> envelope;
    if (c.body != nullptr) envelope = decode_realtime_envelope(c.body).value();
    EXPECT_EQ(map_realtime_http_error(c.http, envelope), c.expected);
  }
  // The quote in the message must come out escaped, and an empty traceId is written rather than
  // left out.
  EXPECT_EQ(serialize_realtime_command_error({0, "C", "m\"", false, ""}),
            R"({"status":0,"code":"C","message":"m\"","retryable":false,"traceId":""})");
}

TEST(TicketAnswer, EachOutcomeOfOneAnswer) {
  const std::string good = envelope(ticket_object());
  auto ok = read_ticket_answer(200, good, std::nullopt);
  ASSERT_FALSE(service_error_of(ok));

  // Folds an outcome into code/status, or the word ticket on success, so that one comparison
  // covers both parts of an error and a failure prints something readable.
  auto code_of = [](const ServiceResult<RealtimeTicketResponse>& r) {
    return service_error_of(r) ? service_error_of(r)->code + "/" + std::to_string(service_error_of(r)->status) : "ticket";
  };
  EXPECT_EQ(code_of(read_ticket_answer(200, R"({"code":7,"msg":"x"})", std::nullopt)), "TICKET_API_7/200");
  // Success without data is an invalid answer with status 0. The empty body below is also invalid,
  // but there the error keeps the HTTP status 200 and may be retried.
  EXPECT_EQ(code_of(read_ticket_answer(200, R"({"code":0,"data":null})", std::nullopt)), "TICKET_RESPONSE_INVALID/0");
  auto empty = read_ticket_answer(200, "", std::nullopt);
  ASSERT_TRUE(service_error_of(empty));
  EXPECT_EQ(service_error_of(empty)->status, 200);
  EXPECT_TRUE(service_error_of(empty)->message.starts_with("实时语音服务返回了无效 ticket："));
  EXPECT_TRUE(service_error_of(empty)->retryable);
  // A body that cannot be read does not hide the HTTP refusal: the error follows status 401. A 302
  // is refused as well, even though its envelope says code 0.
  EXPECT_EQ(code_of(read_ticket_answer(401, "<html>no</html>", std::nullopt)), "TICKET_HTTP_401/401");
  EXPECT_EQ(code_of(read_ticket_answer(302, R"({"code":0})", std::nullopt)), "TICKET_HTTP_302/302");
  auto bad_data = read_ticket_answer(200, R"({"code":0,"data":{"ticket":1}})", std::nullopt);
  EXPECT_EQ(service_error_of(bad_data)->message, "实时语音服务返回了无效 ticket：invalid type: integer `1`, expected a string");

  // The configured address decides before the v1 checks.
  EXPECT_EQ(code_of(read_ticket_answer(200, good, std::string("wss://other.example/ws?a=1"))),
            "REALTIME_CONFIG_INVALID/0");
  // 443 is the default port of wss, so the configured address equals the ticket's address without
  // a port. The ticket pair in the ticket's URL is left out of the comparison.
  EXPECT_EQ(code_of(read_ticket_answer(200, good, std::string("wss://rt.example:443/ws?a=1"))), "ticket");
}

// Each row changes a copy of a valid ticket. Whatever rule is broken, the error is the same one,
// ticket_not_v1_error.
TEST(TicketChecks, VersionOneRules) {
  const RealtimeTicketResponse base = decode_ticket(RawJson{ticket_object().dump()}).value();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. It changes the
    // ticket in place.
    void (*change)(RealtimeTicketResponse&);
    bool passes;
  };
  // The URL must hold exactly one ticket pair whose decoded value equals the ticket member.
  // Nothing is trimmed for this: the ticket with a space on either side matches +a+ but not a. The
  // value ++ decodes to two spaces and does equal its ticket, yet it is refused because a blank
  // ticket is not allowed. For audio frames the least size is 2 bytes, which is one 16-bit sample
  // of one channel, so 1 byte cannot hold any sound.
  const Case cases[] = {
      {"upper-case WSS", [](RealtimeTicketResponse& t) { t.websocket_url = "WSS://rt.example/ws?ticket=t-1"; }, true},
      {"https scheme", [](RealtimeTicketResponse& t) { t.websocket_url = "https://rt.example/ws?ticket=t-1"; }, false},
      {"fragment", [](RealtimeTicketResponse& t) { t.websocket_url += "#x"; }, false},
      {"not a URL", [](RealtimeTicketResponse& t) { t.websocket_url = "ws://"; }, false},
      {"ticket twice", [](RealtimeTicketResponse& t) { t.websocket_url += "&ticket=t-1"; }, false},
      {"ticket absent", [](RealtimeTicketResponse& t) { t.websocket_url = "wss://rt.example/ws?a=1"; }, false},
      {"space as plus", [](RealtimeTicketResponse& t) { t.ticket = "a b"; t.websocket_url = "wss://h/ws?ticket=a+b"; }, true},
      {"space as %20", [](RealtimeTicketResponse& t) { t.ticket = "a b"; t.websocket_url = "wss://h/ws?ticket=a%20b"; }, true},
      {"blank ticket", [](RealtimeTicketResponse& t) { t.ticket = "  "; t.websocket_url = "wss://h/ws?ticket=++"; }, false},
      {"padded ticket", [](RealtimeTicketResponse& t) { t.ticket = " a "; t.websocket_url = "wss://h/ws?ticket=+a+"; }, true},
      {"padded ticket, trimmed in URL", [](RealtimeTicketResponse& t) { t.ticket = " a "; t.websocket_url = "wss://h/ws?ticket=a"; }, false},
      {"blank expiry", [](RealtimeTicketResponse& t) { t.ticket_expires_at = "\u3000"; }, false},
      {"version 2", [](RealtimeTicketResponse& t) { t.protocol_version = 2; }, false},
      {"encoding case", [](RealtimeTicketResponse& t) { t.audio_policy.encoding = "pcm_s16le"; }, false},
      {"rate", [](RealtimeTicketResponse& t) { t.audio_policy.sample_rate_hz = 48000; }, false},
      {"stereo", [](RealtimeTicketResponse& t) { t.audio_policy.channels = 2; }, false},
      {"frame 0 ms", [](RealtimeTicketResponse& t) { t.audio_policy.recommended_frame_duration_ms = 0; }, false},
      {"frame bytes 1", [](RealtimeTicketResponse& t) { t.audio_policy.max_audio_frame_bytes = 1; }, false},
      {"frame bytes 2", [](RealtimeTicketResponse& t) { t.audio_policy.max_audio_frame_bytes = 2; }, true},
      {"duration 0", [](RealtimeTicketResponse& t) { t.audio_policy.max_recording_duration_ms = 0; }, false},
      {"audio bytes 0", [](RealtimeTicketResponse& t) { t.audio_policy.max_audio_bytes = 0; }, false},
      {"recordings 0", [](RealtimeTicketResponse& t) { t.limits.max_active_recordings = 0; }, false},
      {"generations 0", [](RealtimeTicketResponse& t) { t.limits.max_in_flight_generations = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RealtimeTicketResponse ticket = base;
    c.change(ticket);
    auto error = validate_ticket_v1(ticket);
    EXPECT_EQ(!error.has_value(), c.passes);
    if (error) {
      EXPECT_EQ(*error, ticket_not_v1_error());
    }
  }
}

TEST(TicketChecks, ConfiguredWebSocketAddressMatch) {
  const char* custom = "wss://h/ws?a=1";
  struct Case {
    const char* ticket_url;
    bool matches;
  };
  // User info, the fragment, the letter case of the host, a default port and the place of the
  // ticket pair make no difference. The scheme, another port, a trailing slash in the path and the
  // value of any other pair do.
  const Case cases[] = {
      {"wss://h:443/ws?a=1&ticket=t", true}, {"wss://h/ws?ticket=t&a=1", true}, {"wss://u:p@H/ws?a=1&ticket=t#f", true},
      {"wss://h/ws?a=2&ticket=t", false},    {"ws://h/ws?a=1&ticket=t", false}, {"wss://h/ws/?a=1&ticket=t", false},
      {"wss://h:8443/ws?a=1&ticket=t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket_url);
    auto error = check_ticket_websocket_url(custom, c.ticket_url);
    EXPECT_EQ(!error.has_value(), c.matches);
    if (error) {
      EXPECT_EQ(error->message, "Ticket 返回的 WebSocket 地址与测试模式配置不一致。");
    }
  }
  // The remaining pairs are compared in order: a, b against b, a is refused although the same
  // values are present.
  EXPECT_TRUE(check_ticket_websocket_url("wss://h/ws?a=1&b=2", "wss://h/ws?b=2&a=1&ticket=t").has_value());
  // The two sides fail differently. An unusable configured address gets its own message, while an
  // unusable address from the ticket is reported as a bad ticket.
  EXPECT_EQ(check_ticket_websocket_url("ws://", "wss://h/ws")->message, "自定义 WebSocket 地址无效。");
  EXPECT_EQ(*check_ticket_websocket_url("wss://h/ws", "::"), ticket_not_v1_error());
}

}  // namespace
