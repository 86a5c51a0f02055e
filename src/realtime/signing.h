#pragma once

// The client's signing context, the signed parameters the web interface
// sends with every service command, their query form, and the host's own
// signer for requests it starts by itself.
//
// Contract:
// - Everything here but sign_with_keys' inputs is pure: no clock, store or
//   display is read; the callers hand those in (see service_host.h).
// - Texts are UTF-8; comparisons are byte for byte.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/fwd.h"
#include "common/result.h"
#include "realtime/service_error.h"

namespace velmora::realtime {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct RealtimeTicketSigningContext {
  std::string product;
  std::string app_version;
  std::string client;
  std::string mid;
  std::string vendor;
  std::string screen;
  std::string model;
  std::string imei;
  std::string network;
  std::string keyfrom;
  std::string abtest;
  std::string vmuuid;

  friend bool operator==(const RealtimeTicketSigningContext&, const RealtimeTicketSigningContext&) = default;
};
VELMORA_JSON_DECLARE(RealtimeTicketSigningContext)

struct RealtimeTicketSignedParameters {
  RealtimeTicketSigningContext context;
  std::string keyid;
  std::uint64_t mystic_time = 0;
  std::string sign;
  std::string point_param;

  friend bool operator==(const RealtimeTicketSignedParameters&, const RealtimeTicketSignedParameters&) = default;
};
// Read from the flat object of the web interface (the twelve context members
// beside keyid, mysticTime, sign and pointParam), written the same way.
VELMORA_JSON_DECLARE(RealtimeTicketSignedParameters)

inline constexpr std::string_view kUnknownScreen = "100x100";

// h = h * 31 + byte over the UTF-8 bytes, modulo 2^32; the bucket is h mod 10.
unsigned abtest_bucket(std::string_view device_id);

RealtimeTicketSigningContext assemble_signing_context(std::string_view device_id, std::string_view version,
                                                      std::string_view screen, std::string_view vendor);

// "<width>x<height>" of a physical size; kUnknownScreen when either is not positive.
std::string screen_size_text(long long width, long long height);

// The twelve pairs ordered by key bytes, empty values left out.
std::map<std::string, std::string> signing_context_fields(const RealtimeTicketSigningContext& context);

std::string write_signing_context_json(const RealtimeTicketSigningContext& context);

// The host's own context must equal the web interface's member for member;
// the three signature members must not be blank and the time not zero.
std::optional<ServiceCommandError> validate_signed_params(const RealtimeTicketSignedParameters& params,
                                                          const RealtimeTicketSigningContext& context);

// The sixteen members as form-urlencoded pairs in their fixed order.
TextPairs signed_params_query_pairs(const RealtimeTicketSignedParameters& params);
// Appends them to a URL's query (after any existing one, before a fragment).
std::string write_signed_params_query(const RealtimeTicketSignedParameters& params, std::string_view url);

// The service's signature: MD5 over "name=value&...&key=<secret>" of the
// non-empty context fields plus keyid and mysticTime, names in byte order.
RealtimeTicketSignedParameters sign_with_keys(const RealtimeTicketSigningContext& context, std::string_view key_id,
                                              std::string_view secret, std::uint64_t mystic_time);

// Lower-case hexadecimal MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

// The query operations of the ticket address checks (a query without "?").
std::vector<std::string> ticket_query_values(std::string_view query);
TextPairs query_pairs_without_ticket(std::string_view query);

}  // namespace velmora::realtime
