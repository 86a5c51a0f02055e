// The start-up account refresh and the nickname and avatar task.

#include <utility>

#include "account/account_requests.h"
#include "account/generation_scope.h"
#include "account/login_transitions.h"
#include "account/session_flows.h"
#include "account/session_guard.h"
#include "common/json/record.h"
#include "common/text.h"
#include "account/commands_log.h"
#include "env/url.h"
#include "store/local_store_access.h"

namespace velmora::json {

template <>
struct Record<account::NicknameValues> {
  using R = account::NicknameValues;
  static constexpr std::string_view name = "NicknameValues";
  static constexpr auto fields =
      std::make_tuple(absent_omitted("nickname", &R::nickname), absent_omitted("option_avatar", &R::option_avatar));
};

template <>
struct Record<account::NicknameResponse> {
  using R = account::NicknameResponse;
  static constexpr std::string_view name = "NicknameResponse";
  static constexpr auto fields = std::make_tuple(required("error", &R::error), absent_omitted("values", &R::values));
};

}  // namespace velmora::json

namespace velmora::account {

VELMORA_JSON_RECORD(NicknameValues)
VELMORA_JSON_RECORD(NicknameResponse)

namespace {

using commands_log::failure;
using commands_log::info;
using commands_log::warn;

constexpr std::string_view kReadFailed = "读取账号服务响应失败：";
constexpr std::string_view kFormatInvalid = "账号服务响应格式无效：";

const char* word(bool value) { return value ? "true" : "false"; }

bool non_blank(const std::optional<std::string>& text) { return non_blank_text(text).has_value(); }

// The same sign-in: the flag and the login time (absent equals only absent).
bool same_session(const records::LoginState& a, const records::LoginState& b) {
  // Account, nickname and avatar do not count, so a profile update that lands during a refresh
  // does not make its snapshot look like another login.
  return a.logged_in == b.logged_in && a.logged_in_at == b.logged_in_at;
}

std::optional<std::string> stored_token(state::AppState& app) {
  return app.with_store([](state::StoreAccess& store) { return store.account_session_token(); });
}

// The pairs follow "?" when the address has no query and "&" when it has one: a poll address
// without a query ends in "?app=client&product=TARN&client=pellandra". An address that does not
// parse comes back as the parser's error.
Result<std::string> with_query(std::string_view address, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto parsed = url::parse_url(address);
  if (!parsed.has_value()) return parsed.error();
  return parsed.value().href + (parsed.value().has_query ? "&" : "?") + url::serialize_form_pairs(pairs);
}

}  // namespace

Result<NicknameResponse> parse_nickname_response(std::string_view body) {
  return json::from_text<NicknameResponse>(body);
}

std::optional<std::string> normalize_avatar_url(const std::optional<std::string>& text) {
  auto trimmed = non_blank_text(text);
  if (!trimmed) return std::nullopt;
  if (trimmed->starts_with("//")) return "https:" + *trimmed;
  return trimmed;
}

Result<std::string> pci_login_url(std::string_view base, std::string_view login_type, std::string_view pci) {
  return with_query(std::string(base) + "/login/acc/login", {{"cf", "7"},
                                                             {"app", "client"},
                                                             {"product", "TARN"},
                                                             {"tp", std::string(login_type)},
                                                             {"pci", std::string(pci)},
                                                             {"client", "pellandra"}});
}

// One non-blank credential of the three is enough. restore_account_session_flow uses the answer to
// choose between a single attempt and its retry loop, and to decide whether the last retry may
// sign out.
bool has_durable_credential(const records::LoginState& login, const std::optional<std::string>& token) {
  return non_blank(login.pc) || non_blank(login.pci) || non_blank(token);
}

// Stores a token the service has just issued, under the generation the calling task works for. The
// guard refuses it once that generation has moved; the stage is then not logged and the caller's
// strategy ends with the error.
Result<void> SessionFlows::mark_session_rehydrated(const std::string& token) {
  const std::uint64_t expected = read_task_scoped_value(*account_.guard);
  if (auto stored = account_.guard->store_session_token_in_generation(app_, expected, token); !stored.has_value()) {
    return stored;
  }
  log_stage(expected, "session_rehydrate_completed", std::chrono::steady_clock::now(), std::nullopt);
  return {};
}

// The generation is read here, before the task is queued, and travels with it by value, so a
// sign-in committed before the task runs is noticed. The task holds this, so the SessionFlows
// object must outlive it.
void SessionFlows::spawn_account_refresh_task(std::optional<std::string> logged_in_at) {
  const std::uint64_t generation = read_task_scoped_value(*account_.guard);
  seams_.spawn([this, generation, logged_in_at = std::move(logged_in_at)] { enrich_login_profile(generation, logged_in_at); });
}

// One refresh attempt's working values and its strategies.
struct SessionFlows::Strategies {
  SessionFlows& flows;
  AccountRequests& requests;
  records::LoginState snapshot;
  std::optional<std::string> token;
  // Set when the device check-in answers without a login. It rules out pc() and pci(), and it
  // permits the sign-out even where allow_sign_out is false.
  bool rejected = false;
  bool durable = false;
  AccountInfoOutcome status{};  // until the account query answers: not signed in

  Result<void> query() {
    auto outcome = requests.query_account_info();
    if (!outcome.has_value()) return outcome.error();
    status = outcome.value();
    return {};
  }

  // "complete" or "rejected" by the device check-in with the stored token.
  Result<bool> tarn_pc() {
    // Needs a non-blank token, which run_startup_account_refresh checks before the call. A token
    // in the answer is stored before the login flag is examined. The method leaves status alone,
    // so the caller has to query the account afterwards.
    auto merged = requests.check_in_device(*token);
    if (!merged.has_value()) return merged.error();
    if (merged.value().token) {
      if (auto marked = flows.mark_session_rehydrated(*merged.value().token); !marked.has_value()) return marked.error();
    }
    if (merged.value().login) {
      info("[account][session-rehydrate] strategy=tarn-pc result=complete");
      return true;
    }
    warn("[account][session-rehydrate] strategy=tarn-pc result=rejected");
    rejected = true;
    return false;
  }

  // With lenient set, only a body that does not parse is turned into an empty answer; a failed
  // read or a refused token store is still an error. durable changes only after the guard has
  // accepted the token.
  Result<MergedSession> session_answer(AccountResponse& response, bool lenient) {
    auto body = AccountRequests::read_body_text(response);
    if (!body.has_value()) return failure(std::string(kReadFailed) + body.error().message);
    auto parsed = parse_session_response(body.value());
    if (!parsed.has_value()) {
      if (lenient) return MergedSession{};
      return failure(std::string(kFormatInvalid) + parsed.error().message);
    }
    MergedSession merged = merge_session_response(std::move(parsed).value());
    if (merged.token) {
      if (auto marked = flows.mark_session_rehydrated(*merged.token); !marked.has_value()) return marked.error();
      durable = true;
    }
    return merged;
  }

  Result<void> pc() {
    auto base = requests.account_service_url();
    if (!base.has_value()) return base.error();
    auto address = with_query(base.value() + "/login/acc/poll", {{"app", "client"}, {"product", "TARN"}, {"client", "pellandra"}});
    if (!address.has_value()) return address.error();
    const std::uint64_t generation = read_task_scoped_value(requests.guard());
    state::HttpRequest request;
    request.url = address.value();
    request.follow_redirects = true;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("pc", *non_blank_text(snapshot.pc));
    auto cookies = requests.read_login_cookies_for_request(request.url, generation);
    if (!cookies.has_value()) return cookies.error();
    if (cookies.value()) request.headers.emplace_back("Cookie", *cookies.value());
    auto response = requests.send_account_request(request, generation);
    if (!response.has_value()) return response.error();
    auto merged = session_answer(response.value(), false);
    if (!merged.has_value()) return merged.error();
    info(std::string("[account][session-rehydrate] strategy=pc result=") + (merged.value().login ? "complete" : "pending"));
    if (merged.value().login) return query();
    return {};
  }

  Result<void> pci() {
    // A present tp wins even when blank: tp " " with method "x" trims to nothing and becomes
    // "webcookie", and method is not tried. "quendal", the method this refresh fills in when none
    // is known, also maps to "webcookie".
    std::string type = snapshot.tp.value_or(snapshot.method.value_or("webcookie"));
    type = std::string(text::trim_white_space(type));
    if (type.empty() || type == "quendal") type = "webcookie";
    auto base = requests.account_service_url();
    if (!base.has_value()) return base.error();
    auto address = pci_login_url(base.value(), type, *non_blank_text(snapshot.pci));
    if (!address.has_value()) return address.error();
    auto response = requests.fetch_account_endpoint(address.value());
    if (!response.has_value()) return response.error();
    // A login answer that does not read is no token and no login.
    if (auto merged = session_answer(response.value(), true); !merged.has_value()) return merged.error();
    if (auto queried = query(); !queried.has_value()) return queried;
    info(std::string("[account][session-rehydrate] strategy=pci result=") + (status.signed_in ? "complete" : "pending"));
    return {};
  }
};

// Combines the account query with the device check-in, the pc poll and the pci login as fallbacks,
// then ends in one of three ways: an error to wait on, a sign-out or an updated login. A failed
// request ends it at once with the stored login flag unchanged, though a new token may already
// have been stored.
Result<records::LoginState> SessionFlows::run_startup_account_refresh(bool allow_sign_out, bool durable_first) {
  if (!account_.requests) return failure("the account service requests are not available in this build");
  Strategies run{*this, *account_.requests, get_login_state(app_), stored_token(app_)};
  const bool persisted = run.snapshot.logged_in;
  const bool window_open = account_.neighbours.has_webview("account-login");
  const bool durable_session = non_blank(run.token);
  if (durable_session) run.token = non_blank_text(run.token);
  info(std::string("[account][startup-refresh] phase=start persistedLoggedIn=") + word(persisted) +
       " durableSession=" + word(durable_session) + " loginWindowOpen=" + word(window_open));
  run.durable = durable_session;

  // With a stored token and durable_first, the check-in comes first and the query follows even
  // after a rejection. Otherwise the query comes first, and the check-in is used only if it
  // reports no sign-in. Without a token durable_first makes no difference.
  if (durable_first && durable_session) {
    if (auto checked = run.tarn_pc(); !checked.has_value()) return checked.error();
    if (auto queried = run.query(); !queried.has_value()) return queried.error();
  } else {
    if (auto queried = run.query(); !queried.has_value()) return queried.error();
    if (!durable_first && !run.status.signed_in && durable_session) {
      auto checked = run.tarn_pc();
      if (!checked.has_value()) return checked.error();
      if (checked.value()) {
        if (auto queried = run.query(); !queried.has_value()) return queried.error();
      }
    }
  }
  // Tests the token found at the start and ignores status: a login the service already reports as
  // signed in is still polled here and can gain a token that way.
  if (!run.rejected && !durable_session && non_blank(run.snapshot.pc)) {
    if (auto polled = run.pc(); !polled.has_value()) return polled.error();
  }
  // run.durable may have been set by the poll just above, in which case this login is skipped.
  if (!run.rejected && !run.durable && non_blank(run.snapshot.pci) && !run.status.signed_in) {
    if (auto logged = run.pci(); !logged.has_value()) return logged.error();
  }

  const records::LoginState& snapshot = run.snapshot;
  const bool pending_identity = !persisted && snapshot.logged_in_at &&
                                (non_blank(snapshot.method) || non_blank(snapshot.tp) || non_blank(snapshot.pc) ||
                                 non_blank(snapshot.pci));
  // Signed in at the service but without a token, while a login is still under way: nothing is
  // committed, and run_login_sync tries again after this error. A persisted login with no login
  // window open is not held back by a missing token.
  if (!run.durable && run.status.signed_in && (window_open || pending_identity)) {
    info(std::string("[account][startup-refresh] phase=waiting-for-durable-session persistedLoggedIn=") +
         word(persisted) + " durableSession=" + word(run.durable));
    return failure("登录成功，正在持久化账号会话。");
  }

  const std::uint64_t expected = read_task_scoped_value(*account_.guard);
  const records::LoginState current = get_login_state(app_);
  if (!run.status.signed_in) {
    // Without permission to sign out, "not signed in" is an error to retry and the stored login
    // stays. A rejected token passes this test, so a sign-out can follow on any attempt.
    if (!run.rejected && !allow_sign_out) {
      info("[account][startup-refresh] phase=complete result=sync-pending");
      return failure("登录会话尚未同步到账号服务。");
    }
    if (!same_session(current, snapshot)) return current;
    // sign_out_in_generation opens no new epoch, so work tied to this generation, the caller
    // included, is not refused because of it.
    auto signed_out = account_.guard->sign_out_in_generation(app_, expected);
    if (!signed_out.has_value()) return signed_out.error();
    account_.guard->reset_account_cache();
    apply_login_state(app_, account_, signed_out.value());
    if (run.rejected) {
      warn("[account][startup-refresh] phase=complete result=signed-out reason=durable-session-rejected");
    } else {
      info("[account][startup-refresh] phase=complete result=signed-out reason=account-service-signed-out");
    }
    return signed_out.value();
  }

  if (!same_session(current, snapshot)) return current;
  // Built from current, not from the snapshot, so fields changed during the requests, such as a
  // nickname, survive the write.
  records::LoginState next = current;
  next.logged_in = true;
  if (!next.method) next.method = "quendal";
  // Example: a stored user_id "42" and an answer without one give account "42" and an empty
  // user_id, because the next line takes the answer's value even when it is absent.
  next.account = run.status.user_id ? run.status.user_id : (current.user_id ? current.user_id : current.account);
  next.user_id = run.status.user_id;
  // An existing login time is kept: it identifies the sign-in for same_session and for the profile
  // task started below.
  if (!next.logged_in_at) next.logged_in_at = seams_.now_rfc3339();
  auto stored = account_.guard->update_login_state_in_generation(app_, expected, std::move(next));
  if (!stored.has_value()) return stored.error();
  apply_login_state(app_, account_, stored.value());
  spawn_account_refresh_task(stored.value().logged_in_at);
  info(std::string("[account][startup-refresh] phase=complete result=signed-in durableSession=") + word(run.durable));
  return stored.value();
}

Result<ProfileValues> SessionFlows::request_profile_values() {
  if (!account_.requests) return failure("the account service requests are not available in this build");
  auto base = account_.requests->account_service_url();
  if (!base.has_value()) return base.error();
  auto address = with_query(base.value() + "/profile/batch/get", {{"content", R"(["option_avatar","nickname"])"}});
  if (!address.has_value()) return address.error();
  auto response = account_.requests->fetch_account_endpoint(address.value());
  if (!response.has_value()) return response.error();
  auto body = AccountRequests::read_body_text(response.value());
  if (!body.has_value()) return failure(std::string(kReadFailed) + body.error().message);
  auto parsed = parse_nickname_response(body.value());
  if (!parsed.has_value()) return failure(std::string(kFormatInvalid) + parsed.error().message);
  if (parsed.value().error != 0) {
    return failure("获取用户昵称和头像失败（error: " + std::to_string(parsed.value().error) + "）。");
  }
  ProfileValues values;
  if (parsed.value().values) {
    values.nickname = non_blank_text(parsed.value().values->nickname);
    values.avatar = normalize_avatar_url(parsed.value().values->option_avatar);
  }
  return values;
}

void SessionFlows::enrich_login_profile(std::uint64_t generation, std::optional<std::string> logged_in_at) {
  auto values = [&] {
    GenerationScope scope(generation);
    return request_profile_values();
  }();
  if (!values.has_value()) {
    warn("[account] failed to enrich nickname/avatar: " + values.error().message);
    return;
  }
  const records::LoginState current = get_login_state(app_);
  if (!current.logged_in || current.logged_in_at != logged_in_at) return;
  records::LoginState next = current;
  // Only values that came back replace stored ones, so a blank nickname in the answer keeps the
  // old one. If nothing differs, neither the store write nor apply_login_state runs.
  if (values.value().nickname) next.nickname = values.value().nickname;
  if (values.value().avatar) next.avatar = values.value().avatar;
  if (next == current) return;
  // The login may still change between the check above and this call; the guard compares the
  // generation again under its lock and refuses a late write.
  auto stored = account_.guard->update_login_state_in_generation(app_, generation, std::move(next));
  if (!stored.has_value()) {
    warn("[account] failed to persist nickname/avatar: " + stored.error().message);
    return;
  }
  apply_login_state(app_, account_, stored.value());
}

}  // namespace velmora::account
