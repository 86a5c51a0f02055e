/*
 * Forwards the login session interface to the request layer and its guard, adding no state or
 * checks of its own; callers pass the generation they captured, and it travels on unchanged.
 */
#include "account/account_login_session.h"

#include "account/session_guard.h"

namespace velmora::account {

std::uint64_t AccountLoginSession::read_task_scoped_value() const {
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function, and an unqualified call would not find the overload that takes the guard.
  return account::read_task_scoped_value(requests_.guard());
}

std::optional<std::string> AccountLoginSession::session_changed_error(std::uint64_t captured) const {
  return requests_.guard().session_changed_error(captured);
}

Result<void> AccountLoginSession::run_in_generation(std::uint64_t captured,
                                                   const std::function<Result<void>()>& work) const {
  return requests_.guard().run_in_generation(captured, work);
}

Result<std::optional<std::string>> AccountLoginSession::read_login_cookies_for_request(std::string_view url,
                                                                                       std::uint64_t generation) {
  return requests_.read_login_cookies_for_request(url, generation);
}

Result<void> AccountLoginSession::write_login_cookies_after_request(std::string_view url,
                                                                    const std::vector<state::HttpHeader>& headers,
                                                                    std::uint64_t generation) {
  return requests_.write_login_cookies_after_request(url, headers, generation);
}

}  // namespace velmora::account
