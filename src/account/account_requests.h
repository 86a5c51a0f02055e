#pragma once

// The request layer every call to the account service goes through: the
// login generation checked before sending, transport failures turned into
// the user's messages, the answer's cookies written into the login view
// before its status is judged, and statuses outside 200-299 refused; the
// cookie read before and the write-back after a request (5 s each, with
// their stage lines), which other subsystems' account-scoped requests call
// too; and the account info query and the device check-in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/generation_scope.h"
#include "account/session_response.h"
#include "common/json/fwd.h"
#include "common/result.h"
#include "state/http_client.h"

namespace velmora::account {

class CookieBridge;
class SessionGuard;

inline constexpr std::chrono::seconds kCookieDeadline{5};
inline constexpr std::string_view kStageTarget = "velmora_lib::account::cookies";

struct AccountResponse {
  state::HttpResponseHead head;
  std::unique_ptr<state::HttpExchange> exchange;  // the body, unread
  bool limited_by_attempt = false;  // its time limit is the verification attempt's deadline
};

struct AccountInfoData {
  std::optional<std::string> vmuserid;
  friend bool operator==(const AccountInfoData&, const AccountInfoData&) = default;
};
VELMORA_JSON_DECLARE(AccountInfoData)

struct AccountInfoResponse {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<AccountInfoData> data;
  friend bool operator==(const AccountInfoResponse&, const AccountInfoResponse&) = default;
};
VELMORA_JSON_DECLARE(AccountInfoResponse)

Result<AccountInfoResponse> parse_account_info_response(std::string_view body);

struct AccountInfoOutcome {
  bool signed_in = false;                // false: the service answered "not signed in"
  std::optional<std::string> user_id;    // when signed in
  friend bool operator==(const AccountInfoOutcome&, const AccountInfoOutcome&) = default;
};
// The outcome a parsed answer stands for, or its failure text.
Result<AccountInfoOutcome> account_info_outcome(const AccountInfoResponse& response);

// The check-in's query fields, in their order.
std::vector<std::pair<std::string, std::string>> check_in_query(const std::string& computer_name,
                                                                std::int64_t rnd_ms, const std::string& device_id);
// COMPUTERNAME, or "unknown" when unset or not valid Unicode.
std::string computer_name();

// The stage line's class of an error text: its bracketed code, "none"
// without an error, else "account_verify_failed".
std::string stage_error_class(const std::optional<std::string>& error);

struct AccountRequestSeams {
  std::function<Result<std::string>()> account_service_url;
  std::function<Result<std::string>()> device_id;  // under the store lock
  std::function<std::string()> computer_name = account::computer_name;
  std::function<std::int64_t()> now_unix_ms;
  std::chrono::milliseconds cookie_deadline = kCookieDeadline;
};

class AccountRequests {
 public:
  AccountRequests(SessionGuard& guard, CookieBridge& bridge, state::HttpClient client, AccountRequestSeams seams);

  Result<std::optional<std::string>> read_login_cookies_for_request(std::string_view url, std::uint64_t generation);
  Result<void> write_login_cookies_after_request(std::string_view url, const std::vector<state::HttpHeader>& headers,
                                                 std::uint64_t generation);
  Result<AccountResponse> send_account_request(const state::HttpRequest& request, std::uint64_t generation);
  Result<AccountResponse> fetch_account_endpoint(std::string_view url);
  // The whole body as UTF-8, invalid sequences as U+FFFD.
  static Result<std::string> read_body_text(AccountResponse& response);

  void log_login_stage(std::uint64_t generation, std::string_view stage, std::chrono::steady_clock::time_point start,
                       std::size_t cookie_count, const std::optional<std::string>& error) const;

  // One verification between its two stage lines, run in the scope of the
  // generation current for the caller.
  template <class T>
  Result<T> run_account_verify_attempt(const std::function<Result<T>()>& verification) {
    const std::uint64_t generation = read_task_scoped_value(guard_);
    const auto start = std::chrono::steady_clock::now();
    log_login_stage(generation, "account_verify_started", start, 0, std::nullopt);
    Result<T> result = [&] {
      GenerationScope scope(generation);
      return verification();
    }();
    log_login_stage(generation, "account_verify_completed", start, 0,
                    result.has_value() ? std::nullopt : std::optional<std::string>(result.error().message));
    return result;
  }

  Result<AccountInfoOutcome> query_account_info();
  Result<MergedSession> check_in_device(std::string_view session_token);

  SessionGuard& guard() { return guard_; }
  Result<std::string> account_service_url() const { return seams_.account_service_url(); }

 private:
  SessionGuard& guard_;
  CookieBridge& bridge_;
  state::HttpClient client_;
  AccountRequestSeams seams_;
};

}  // namespace velmora::account
