#pragma once

// The account module wired to the program: its state registered with its
// neighbours (the shell and its cookie store, the input helper, the windows,
// the tray, the login view and the login sync), each reached through the
// registry when it runs, so a neighbour not registered (in a test) answers
// "not available" rather than failing the registration.

#include <functional>

#include "common/result.h"
#include "account/account_commands.h"
#include "app/commands.h"
#include "records/payloads.h"
#include "state/registry.h"

namespace velmora::app {

void register_account_state(state::App& app, std::function<Result<void>()> show_main_window);
// The setup step and every login change: the input helper started and its
// shortcuts synced for the current login.
void ensure_native_helper_for_login(state::App& app, bool logged_in);

// The login state commands and the login event report.
void get_login_state_command(CommandCall& call);
void set_login_state_command(CommandCall& call, records::LoginResultPayload payload);
void clear_login_state_command(CommandCall& call);
void report_login_event_command(CommandCall& call, records::LoginEventPayload payload);

// The login view's requests, the legal pages and the session commands.
void open_login_window_command(CommandCall& call, std::optional<account::LoginWindowRequest> request);
void open_terms_of_service_command(CommandCall& call);
void open_privacy_policy_command(CommandCall& call);
void logout_account_command(CommandCall& call);
void reconcile_realtime_auth_failure_command(CommandCall& call);
void restore_account_session_command(CommandCall& call);
void refresh_account_info_command(CommandCall& call);

// Started once by the setup sequence; it keeps no handle.
void prewarm_registered_account_session(state::App& app);

}  // namespace velmora::app
