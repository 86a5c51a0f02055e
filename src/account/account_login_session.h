#pragma once

// What the speech service client asks of the account module (the login
// generation, the login cookies for its account-scoped requests), answered
// by the guard and the request layer.

#include <functional>
#include <memory>

#include "account/account_requests.h"
#include "realtime/login_session.h"

namespace velmora::account {

class AccountLoginSession final : public realtime::LoginSession {
 public:
  using Recheck = std::function<realtime::SessionRecoveryOutcome()>;
  AccountLoginSession(AccountRequests& requests, Recheck recheck) : requests_(requests), recheck_(std::move(recheck)) {}

  std::uint64_t read_task_scoped_value() const override;
  std::optional<std::string> session_changed_error(std::uint64_t captured) const override;
  Result<void> run_in_generation(std::uint64_t captured, const std::function<Result<void>()>& work) const override;
  Result<std::optional<std::string>> read_login_cookies_for_request(std::string_view url,
                                                                    std::uint64_t generation) override;
  Result<void> write_login_cookies_after_request(std::string_view url, const std::vector<state::HttpHeader>& headers,
                                                 std::uint64_t generation) override;
  realtime::SessionRecoveryOutcome invalidate_session_after_realtime_auth_failure() override { return recheck_(); }

 private:
  AccountRequests& requests_;
  Recheck recheck_;
};

}  // namespace velmora::account
