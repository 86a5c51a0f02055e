#pragma once

// The update road: one check (the gray-release manager, the stable feed once
// its outage is confirmed), the check_for_update and install_update bodies.
// Everything the road needs of the running program comes through
// UpdatesHost, so that tests script each piece.
//
// Contract:
// - The bodies run on a thread that may wait (the blocking pool); none of
//   them holds the store lock or the offer lock across a request.
// - A check or an installation holds PendingUpdate's gate for its whole run;
//   a second caller fails at once with "UPDATE_BUSY".
// - Answers are texts for the web interface: the JSON of an UpdateOffer, or
//   the rejection's text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "core/runtime.h"
#include "update_fallback/outage.h"
#include "updates/pending_update.h"
#include "updates/update_request.h"
#include "updates/updater.h"

namespace velmora::updates {

inline constexpr std::string_view kStableFeedUrl = "https://releases.velmora.example/velmora/latest-windows.json";
inline constexpr std::string_view kCheckTimedOut = "更新查询超时";

// The limits of the road; tests make them short.
struct UpdateLimits {
  std::chrono::milliseconds gray_check{15'000};
  std::chrono::milliseconds probe_timeout{5'000};
  std::array<std::chrono::milliseconds, 2> probe_pauses{std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1'000)};
  std::uint64_t max_download_bytes = 256ull * 1024 * 1024;
};

// What a request needs of the store: the device id (made and saved when
// there is none) and a copy of the login, read under the store lock once.
struct UpdateIdentity {
  std::string device_id;
  UpdateLogin login;
};

struct UpdatesHost {
  std::string update_track;
  // The built-in gray-release address: only that endpoint falls back to the stable feed.
  std::string builtin_gray_endpoint;
  std::string stable_feed = std::string(kStableFeedUrl);
  std::function<Result<UpdateIdentity>()> read_identity;
  std::function<QueryPairs(std::string_view device_id)> signing_context_fields;
  std::function<std::optional<std::int64_t>()> now_ms;
  std::string signing_key;
  std::string key_id = std::string(kUpdateKeyId);
  std::string app_version;
  const UpdaterComponent* updater = nullptr;  // none: not configured
  core::Runtime* runtime = nullptr;            // the deadline's timer
  UpdateLimits limits;
  std::function<void(const std::optional<std::string>& version)> reconcile_update_notice;
  std::function<void(std::chrono::milliseconds)> sleep;  // the probes' pauses
  std::function<void(std::string_view)> log_fallback_warning;
  InstallSettings install;
};

struct UpdateCheckFailure {
  std::string message;
  bool outage_like = false;
};

using UpdateCheckOutcome = std::variant<NoUpdate, Update, UpdateCheckFailure>;

struct UpdateCheckResult {
  UpdateCheckOutcome outcome;
  bool from_stable_feed = false;
};

Result<std::string> sign_update_request(const UpdatesHost& host, const PendingUpdate& pending, UpdateCheckEntry entry);

UpdateCheckOutcome check_update_with_timeout(const UpdatesHost& host, const std::string& address, bool gray_options);

UpdateCheckResult check_update_with_fallback(const UpdatesHost& host, const PendingUpdate& pending,
                                             UpdateCheckEntry entry, bool allow_fallback);

// The JSON of the UpdateOffer, or the rejection text.
Result<std::string> check_for_update(const UpdatesHost& host, PendingUpdate& pending, UpdateCheckEntry entry);

// Sends each UpdateDownloadEvent's JSON; what the send answers is ignored.
using DownloadEvents = std::function<void(const std::string& event_json)>;

// The installer's bytes, streamed into memory with Started, Progress and
// Finished; a Content-Length past the cap fails before the body is read, a
// body growing past it is cut off.
Result<std::string> download_update(const UpdatesHost& host, const Update& update, const DownloadEvents& events);

// Returns only on failure (a started installer ends the process), or when the
// injected exit returns.
Result<void> install_update(const UpdatesHost& host, PendingUpdate& pending, const std::optional<std::string>& offer_id,
                            const DownloadEvents& events);

// The Content-Length rule: visible ASCII or tabs, an optional "+", then an
// unsigned 64-bit decimal number; anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace velmora::updates
