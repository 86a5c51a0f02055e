#pragma once

// What the speech service client needs of the account module: the login
// generation, the login view's cookies for a request, and the session
// re-verification after the service reported an expired login. The account
// module registers its implementation as application state; texts of
// failures are the module's bracketed messages, passed on unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "state/http_client.h"

namespace velmora::realtime {

inline constexpr std::string_view kSessionChangedText = "[session_changed] 登录会话已切换，请重试。";

enum class SessionRecovery { confirmed, signed_out, pending, failed };

struct SessionRecoveryOutcome {
  SessionRecovery kind = SessionRecovery::failed;
  std::string error;  // for failed
};

class LoginSession {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::account::LoginSession";

  virtual ~LoginSession() = default;

  // The generation pinned for the current task, else the current one.
  virtual std::uint64_t read_task_scoped_value() const = 0;
  // The session-changed text when the current generation differs.
  virtual std::optional<std::string> session_changed_error(std::uint64_t captured) const = 0;
  // Runs `work` while `captured` is the current generation, a login change
  // waiting until it has returned; the session-changed text when it moved.
  virtual Result<void> run_in_generation(std::uint64_t captured, const std::function<Result<void>()>& work) const = 0;
  // The Cookie header's text, none when the view holds no cookie for the URL.
  virtual Result<std::optional<std::string>> read_login_cookies_for_request(std::string_view url,
                                                                            std::uint64_t generation) = 0;
  virtual Result<void> write_login_cookies_after_request(std::string_view url,
                                                         const std::vector<state::HttpHeader>& headers,
                                                         std::uint64_t generation) = 0;
  virtual SessionRecoveryOutcome invalidate_session_after_realtime_auth_failure() = 0;
};

}  // namespace velmora::realtime
