#pragma once

// The address one update check requests. build_update_query adds the
// identifying pairs (ver, and with a device id: id, userid, ts, fupdate);
// sign_request_pairs adds the request signature (version 3: MD5 over the
// sorted "name=value&" texts of every pair plus "key=" and the signing key)
// for the gray-release manager. Queries are read and written as
// application/x-www-form-urlencoded pairs, names compared byte for byte.
//
// Errors are the texts the web interface shows (Chinese where the signing
// configuration is at fault, English otherwise).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::updates {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Why a check runs; only "setting" changes the request (fupdate=true).
enum class UpdateCheckEntry { invalid = 0, startup, setting, periodic };
VELMORA_JSON_DECLARE(UpdateCheckEntry)

inline constexpr std::string_view kUpdateVersionCode = "1080";
inline constexpr std::string_view kUpdateKeyId = "qpcliik_fqor_cwbjkih_h6";
inline constexpr std::string_view kGrayUpdatePath = "/app/update";

// The login fields the query reads (a copy taken under the store lock).
struct UpdateLogin {
  bool logged_in = false;
  std::optional<std::string> user_id;
};

// An address split into what stays (scheme, host, path) and its query pairs.
struct UpdateAddress {
  std::string base;  // the serialised address up to its query
  std::string path;
  QueryPairs pairs;
  std::optional<std::string> fragment;
  std::string href() const;
};

// `now_ms` is read only when a device id is given; none means the clock lies
// before 1970.
Result<UpdateAddress> build_update_query(std::string_view address, std::string_view version_code,
                                         const std::optional<std::string>& device_id, UpdateCheckEntry entry,
                                         const std::optional<UpdateLogin>& login,
                                         const std::optional<std::int64_t>& now_ms);

// Steps 4 to 11 of signing: the signing context fields replace pairs of the
// same (ASCII case-folded) name, then keyid, mysticTime, pointParam and sign
// are set afresh.
Result<void> sign_request_pairs(UpdateAddress& address, const QueryPairs& context_fields, std::string_view key_id,
                                std::string_view signing_key);

// "direct" (exact) and an endpoint whose path is exactly "/app/update".
bool is_gray_update_endpoint(std::string_view update_track, const std::optional<std::string>& endpoint);

}  // namespace velmora::updates
