/*
 * Takes one page call from access check to reply. dispatch_invocation asks decide_access first,
 * then hands names starting with "plugin:" to run_builtin and other names to the program's
 * handler, turning exceptions into rejections. run_builtin reads the arguments as tokens, answers
 * the app commands from those alone, and only then builds the JSON tree that the event commands
 * and the window table work on. Table entries receive a Call, ask the Shell, and pass its result
 * through settle or answer_monitor, which resolve with JSON text or reject with the error's
 * message. Apart from the listener counter and the table, which is built once, no state is kept
 * between calls.
 */
#include "shell/dispatch.h"

#include <atomic>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "common/json/arguments.h"
#include "common/json/tokenize.h"
#include "common/json/value.h"

namespace velmora::shell {

// --- access decision ---------------------------------------------------------

void Capability::grant(const std::string& operation, std::vector<std::string> labels) {
  // Grants add up: a second call for the same operation appends another grant and leaves the
  // earlier labels allowed.
  grants[operation].push_back(Grant{std::move(labels)});
}

// Only the prefix counts, so a misspelt "plugin:" name is still the shell's. It is refused by the
// access list or by run_builtin and never reaches the program's handler.
bool is_builtin_operation(std::string_view command) { return command.starts_with("plugin:"); }

PageOrigin origin_of_url(std::string_view url) {
  // Exactly "velmora://localhost" followed by nothing, a path, a query or a
  // fragment: "velmora://localhost.evil" or "velmora://localhost@x" are not ours.
  constexpr std::string_view own = kOwnOrigin;
  // The comparison is case-sensitive, so a URL written with other capitals counts as foreign.
  if (!url.starts_with(own)) return PageOrigin::foreign;
  if (url.size() == own.size()) return PageOrigin::own;
  const char next = url[own.size()];
  return next == '/' || next == '?' || next == '#' ? PageOrigin::own : PageOrigin::foreign;
}

std::string foreign_page_refusal(std::string_view command) {
  return "calls are only accepted from the program's own pages (" + std::string(command) + ")";
}

std::string not_granted_refusal(std::string_view command, std::string_view label) {
  return std::string(command) + " is not allowed in the window \"" + std::string(label) + "\"";
}

Result<void> decide_access(const std::optional<Capability>& capability, std::string_view command,
                           std::string_view label, PageOrigin origin) {
  // Testing for "not own" rather than for "foreign" also refuses PageOrigin::invalid, the zero
  // value. This comes before the other tests so that neither a program command nor a missing
  // access list can let such a page through.
  if (origin != PageOrigin::own) return make_error(ErrorCode::invalid_argument, foreign_page_refusal(command));
  // Program commands leave here without a look at the list, and so does every built-in operation
  // when no list was given. An engaged but empty Capability is different: it refuses all built-in
  // operations.
  if (!is_builtin_operation(command) || !capability.has_value()) return {};
  // The map's std::less<> comparator lets the string_view be looked up without building a
  // std::string.
  auto found = capability->grants.find(command);
  if (found != capability->grants.end()) {
    for (const Grant& grant : found->second) {
      for (const std::string& allowed : grant.labels) {
        if (allowed == label) return {};
      }
    }
  }
  // An operation without an entry and a label that no grant names end in the same refusal.
  return make_error(ErrorCode::invalid_argument, not_granted_refusal(command, label));
}

// --- built-in operations -----------------------------------------------------

namespace {

using nlohmann::json;

// Compact JSON text. With the replace handler, bytes that are not valid UTF-8, say in a window
// title, become the replacement character; the library's default handler would throw and turn the
// whole answer into a rejection.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// nlohmann reads a brace list whose items are all pairs starting with a string as an object, so
// this gives {"x":…,"y":…} and not an array of arrays.
json position_json(const PhysicalPosition& position) { return {{"x", position.x}, {"y", position.y}}; }
json size_json(const PhysicalSize& size) { return {{"width", size.width}, {"height", size.height}}; }

json monitor_json(const Monitor& monitor) {
  // These key names are what the page reads, so renaming one changes the answer of every monitor
  // operation.
  return {{"name", monitor.name},
          {"position", position_json(monitor.position)},
          {"size", size_json(monitor.size)},
          {"workArea", {{"position", position_json(monitor.work_area_position)}, {"size", size_json(monitor.work_area_size)}}},
          {"scaleFactor", monitor.scale_factor}};
}

// The left and top edges belong to the monitor, the right and bottom ones do not. With x = 0 and
// width 1920, 1919 is inside and 1920 is not, so a point on the border of two adjoining monitors
// falls in just one of them.
bool contains(const Monitor& monitor, std::int64_t x, std::int64_t y) {
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + monitor.size.width &&
         y < monitor.position.y + monitor.size.height;
}

// A theme other than light or dark is answered as JSON null, not as a rejection.
json theme_json(Theme theme) {
  switch (theme) {
    case Theme::light:
      return "light";
    case Theme::dark:
      return "dark";
    default:
      return nullptr;
  }
}

// What a table entry gets to work with. It holds references only, and args is a local of
// run_builtin, so an operation must finish with them before it returns and must not keep them for
// later work.
struct Call {
  Shell& shell;
  const std::string& label;
  const json& args;
  Reply& reply;
};

// Resolves with the converted value or rejects with the error's message. T cannot be deduced
// through the std::function parameter when a lambda is passed, so such callers name it, as in
// settle<PhysicalPosition>.
template <typename T>
void settle(Reply& reply, const Result<T>& result, const std::function<json(const T&)>& to_json) {
  if (result.has_value()) {
    reply.resolve(dump(to_json(result.value())));
  } else {
    reply.reject_message(result.error().message);
  }
}

// For operations that have no value to give: success is answered as JSON null, so the page's call
// still completes.
void settle(Reply& reply, const Result<void>& result) {
  if (result.has_value()) {
    reply.resolve("null");
  } else {
    reply.reject_message(result.error().message);
  }
}

// One reading of the calling window's state.
void answer_state(const Call& call, const std::function<json(const WindowState&)>& field) {
  // The whole window state is read for each question, and the field function picks out one part.
  // If the reading fails, the function is not run and the page gets the error.
  settle<WindowState>(call.reply, call.shell.window_state(call.label), field);
}

// Fetches the monitor list and lets pick choose from it. A failed fetch is a rejection, but a list
// in which pick finds nothing is a valid answer, null.
void answer_monitor(const Call& call, const std::function<std::optional<Monitor>(const std::vector<Monitor>&)>& pick) {
  auto monitors = call.shell.monitors();
  if (!monitors.has_value()) {
    call.reply.reject_message(monitors.error().message);
    return;
  }
  auto picked = pick(monitors.value());
  call.reply.resolve(picked ? dump(monitor_json(*picked)) : "null");
}

// The first monitor flagged as primary, or the first in the list when none is flagged; empty only
// for an empty list.
std::optional<Monitor> primary_of(const std::vector<Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor;
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

// Where monitors overlap, the one earlier in the list wins.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int64_t x, std::int64_t y) {
  for (const auto& monitor : monitors) {
    if (contains(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

using Operation = std::function<void(const Call&)>;

// One counter for all windows, so two listeners never share an id even if they are in different
// pages. It is atomic so that this also holds for calls on different threads. The first id given
// out is 1.
std::atomic<std::uint64_t> g_next_listener_id{1};

// The table is built on the first call and then shared. Its keys are views of string literals,
// which live as long as the program; a key made from a temporary string would dangle. An operation
// added here must also be granted in the access list, if there is one, before a page can use it.
const std::unordered_map<std::string_view, Operation>& window_operations() {
  static const std::unordered_map<std::string_view, Operation> operations = {
      // Listening is kept by the page: the shell sends each window every
      // event addressed to it or to all, so registration needs no state here.
      {"plugin:event|listen", [](const Call& call) { call.reply.resolve(std::to_string(g_next_listener_id++)); }},
      {"plugin:event|unlisten", [](const Call& call) { call.reply.resolve("null"); }},

      {"plugin:window|minimize", [](const Call& call) { settle(call.reply, call.shell.minimize(call.label)); }},
      {"plugin:window|toggle_maximize",
       [](const Call& call) { settle(call.reply, call.shell.toggle_maximize(call.label)); }},
      {"plugin:window|internal_toggle_maximize",
       [](const Call& call) { settle(call.reply, call.shell.toggle_maximize(call.label)); }},
      {"plugin:window|close", [](const Call& call) { settle(call.reply, call.shell.close_as_user(call.label)); }},
      {"plugin:window|start_dragging",
       [](const Call& call) { settle(call.reply, call.shell.start_dragging(call.label)); }},
      {"plugin:window|set_ignore_cursor_events",
       [](const Call& call) {
         // Only a JSON boolean is taken; 1 or "true" is refused like a missing value. Calling find
         // with a key is in order because run_builtin has already made sure that the arguments are
         // an object.
         auto value = call.args.find("value");
         if (value == call.args.end() || !value->is_boolean()) {
           call.reply.reject_message("plugin:window|set_ignore_cursor_events: missing boolean argument value");
           return;
         }
         settle(call.reply, call.shell.set_ignore_cursor_events(call.label, value->get<bool>()));
       }},

      {"plugin:window|is_maximized", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.maximized); }); }},
      {"plugin:window|is_maximizable",
       [](const Call& call) { answer_state(call, [](auto& s) { return json(s.maximizable); }); }},
      {"plugin:window|is_minimized", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.minimized); }); }},
      {"plugin:window|is_minimizable",
       [](const Call& call) { answer_state(call, [](auto& s) { return json(s.minimizable); }); }},
      {"plugin:window|is_fullscreen",
       [](const Call& call) { answer_state(call, [](auto& s) { return json(s.fullscreen); }); }},
      {"plugin:window|is_focused", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.focused); }); }},
      {"plugin:window|is_visible", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.visible); }); }},
      {"plugin:window|is_decorated", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.decorated); }); }},
      {"plugin:window|is_resizable", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.resizable); }); }},
      {"plugin:window|is_closable", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.closable); }); }},
      {"plugin:window|is_enabled", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.enabled); }); }},
      {"plugin:window|is_always_on_top",
       [](const Call& call) { answer_state(call, [](auto& s) { return json(s.always_on_top); }); }},
      {"plugin:window|title", [](const Call& call) { answer_state(call, [](auto& s) { return json(s.title); }); }},
      {"plugin:window|theme", [](const Call& call) { answer_state(call, [](auto& s) { return theme_json(s.theme); }); }},
      {"plugin:window|scale_factor",
       [](const Call& call) { answer_state(call, [](auto& s) { return json(s.scale_factor); }); }},
      {"plugin:window|inner_position",
       [](const Call& call) { answer_state(call, [](auto& s) { return position_json(s.inner_position); }); }},
      {"plugin:window|outer_position",
       [](const Call& call) { answer_state(call, [](auto& s) { return position_json(s.outer_position); }); }},
      {"plugin:window|inner_size",
       [](const Call& call) { answer_state(call, [](auto& s) { return size_json(s.inner_size); }); }},
      {"plugin:window|outer_size",
       [](const Call& call) { answer_state(call, [](auto& s) { return size_json(s.outer_size); }); }},

      {"plugin:window|cursor_position",
       [](const Call& call) {
         settle<PhysicalPosition>(call.reply, call.shell.cursor_position(),
                                  [](const PhysicalPosition& at) { return position_json(at); });
       }},
      {"plugin:window|available_monitors",
       [](const Call& call) {
         settle<std::vector<Monitor>>(call.reply, call.shell.monitors(), [](const std::vector<Monitor>& all) {
           // Starting from an explicit array matters when there are no monitors: a default json
           // value would be answered as null instead of [].
           json list = json::array();
           for (const auto& monitor : all) list.push_back(monitor_json(monitor));
           return list;
         });
       }},
      {"plugin:window|primary_monitor", [](const Call& call) { answer_monitor(call, primary_of); }},
      {"plugin:window|monitor_from_point",
       [](const Call& call) {
         auto x = call.args.find("x");
         auto y = call.args.find("y");
         // Both coordinates must be there and be numbers before either is converted, since
         // get<double> throws on other types.
         if (x == call.args.end() || y == call.args.end() || !x->is_number() || !y->is_number()) {
           call.reply.reject_message("plugin:window|monitor_from_point: missing numeric arguments x and y");
           return;
         }
         const auto px = static_cast<std::int64_t>(x->get<double>());
         const auto py = static_cast<std::int64_t>(y->get<double>());
         answer_monitor(call, [px, py](const std::vector<Monitor>& all) { return monitor_at(all, px, py); });
       }},
      {"plugin:window|current_monitor",
       [](const Call& call) {
         // The state is read first because the centre is needed to choose; without it the monitors
         // are not asked for.
         auto state = call.shell.window_state(call.label);
         if (!state.has_value()) {
           call.reply.reject_message(state.error().message);
           return;
         }
         // The monitor under the window's centre, as the window system places it.
         const auto& s = state.value();
         // For an outer x of 100 and a width of 800 the centre is at 500. The outer frame is used,
         // in the same physical pixels as the monitors' positions.
         const std::int64_t cx = s.outer_position.x + s.outer_size.width / 2;
         const std::int64_t cy = s.outer_position.y + s.outer_size.height / 2;
         answer_monitor(call, [cx, cy](const std::vector<Monitor>& all) {
           auto found = monitor_at(all, cx, cy);
           // The centre can lie on no monitor, as when a window is dragged mostly off the screen.
           // The primary monitor then stands in, so null is answered only when the list is empty.
           return found ? found : primary_of(all);
         });
       }},
      {"plugin:window|get_all_windows",
       [](const Call& call) { call.reply.resolve(dump(json(call.shell.window_labels()))); }},
  };
  return operations;
}

constexpr std::string_view kEventEmit = "plugin:event|emit";
constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";

// A missing argument and one of another type give the same error, for instance "plugin:event|emit:
// missing string argument event".
Result<std::string> string_argument(const json& args, const char* key, const std::string& command) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return make_error(ErrorCode::invalid_argument, command + ": missing string argument " + std::string(key));
  }
  return found->get<std::string>();
}

// An event without a payload carries JSON null, so what is spliced into the page's message is
// valid JSON in either case.
std::string payload_of(const json& args) {
  auto found = args.find("payload");
  return found == args.end() ? std::string("null") : dump(*found);
}

// Runs emit and emit_to. The event name is checked before the target, so a call that lacks both is
// told about the event.
void run_event_command(Shell& shell, Invocation& invocation, const json& args) {
  auto event = string_argument(args, "event", invocation.command);
  if (!event.has_value()) {
    invocation.reply.reject_message(event.error().message);
    return;
  }
  // Sending to all windows has no result to check here, so the call resolves once emit_all
  // returns. Past this block the command can only be emit_to, as run_builtin passes on just these
  // two.
  if (invocation.command == kEventEmit) {
    shell.emit_all(event.value(), payload_of(args));
    invocation.reply.resolve("null");
    return;
  }
  auto target = string_argument(args, "target", invocation.command);
  if (!target.has_value()) {
    invocation.reply.reject_message(target.error().message);
    return;
  }
  // Unlike a window operation, this may name a window other than the caller's, and a failure to
  // send is reported back to the page.
  auto sent = shell.emit_to(target.value(), event.value(), payload_of(args));
  if (sent.has_value()) {
    invocation.reply.resolve("null");
  } else {
    invocation.reply.reject_message(sent.error().message);
  }
}

// Returns false with the reply untouched when the command is not one of the three, so that
// run_builtin can go on with it.
bool run_app_command(const AppIdentity& identity, Invocation& invocation) {
  const std::string& command = invocation.command;
  const std::string* answer = nullptr;
  if (command == "plugin:app|name") answer = &identity.name;
  if (command == "plugin:app|version") answer = &identity.version;
  if (command == "plugin:app|identifier") answer = &identity.identifier;
  if (answer == nullptr) return false;
  // The reply takes JSON text, so the plain string has to be quoted and escaped first.
  invocation.reply.resolve(json_quote(*answer));
  return true;
}

void run_builtin(Shell& shell, const DispatchSettings& settings, Invocation& invocation) {
  // Even the commands that read nothing refuse a malformed call: a page that
  // sends one has a fault worth hearing about.
  velmora::json::TokenBuffer tokens = take_argument_tokens(invocation);
  // An array, a bare value or broken text is refused here. The code below depends on it, as it
  // looks up arguments by key.
  if (!velmora::json::holds_one_object(tokens)) {
    invocation.reply.reject_message(invocation.command + ": arguments must be a JSON object");
    return;
  }
  // Placed before the tree is built, because these commands need nothing from their arguments.
  if (run_app_command(settings.identity, invocation)) return;

  json args = velmora::json::value_from_tokens(tokens);
  // Event commands leave before the label check below, which is for window operations only.
  if (invocation.command == kEventEmit || invocation.command == kEventEmitTo) {
    run_event_command(shell, invocation, args);
    return;
  }
  // A missing label is fine, and so is the caller's own. Any other string, or a value that is not
  // a string, is refused. Without this a page naming another window would have the operation
  // silently applied to its own.
  if (auto named = args.find("label"); named != args.end() && !(named->is_string() && *named == invocation.label)) {
    invocation.reply.reject_message(invocation.command + ": window operations act on the calling window only");
    return;
  }
  const auto& operations = window_operations();
  auto found = operations.find(invocation.command);
  if (found == operations.end()) {
    // Granted or not: a name the shell does not offer here is refused plainly.
    invocation.reply.reject_message(unavailable_operation_message(invocation.command));
    return;
  }
  // The entry runs to its end within this statement, so the references in the temporary Call stay
  // valid throughout.
  found->second(Call{shell, invocation.label, args, invocation.reply});
}

}  // namespace

// Hands over the call's arguments, using tokens that are already there before tokenizing the text.
// Meant to be called once per invocation, since it takes the tokens out of it.
velmora::json::TokenBuffer take_argument_tokens(Invocation& invocation) {
  if (invocation.args.has_value()) {
    velmora::json::TokenBuffer tokens = std::move(*invocation.args);
    // A moved-from optional still counts as filled, so without the reset a second call would
    // return the emptied buffer instead of reading args_json.
    invocation.args.reset();
    return tokens;
  }
  return velmora::json::tokenize_text(invocation.args_json);
}

std::string unknown_command_message(const std::string& command) { return "unknown command: " + command; }

std::string unavailable_operation_message(const std::string& command) {
  return command + " is not available in this shell";
}

// Both focus events share one event name and differ in the payload, true or false; a resize
// carries its size as {"width":…,"height":…}.
std::optional<std::pair<std::string, std::string>> page_notification(const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::resized:
      return std::pair<std::string, std::string>(kPageResizedEvent, dump(size_json(event.size)));
    case WindowEventKind::focus_gained:
      return std::pair<std::string, std::string>(kPageFocusChangedEvent, "true");
    case WindowEventKind::focus_lost:
      return std::pair<std::string, std::string>(kPageFocusChangedEvent, "false");
    default:
      return std::nullopt;
  }
}

void dispatch_invocation(Shell& shell, const DispatchSettings& settings, const InvokeHandler& handler,
                         Invocation& invocation, PageOrigin origin) {
  try {
    // Comes before the arguments are looked at, so a refused page cannot make the shell parse
    // anything.
    if (auto allowed = decide_access(settings.capability, invocation.command, invocation.label, origin);
        !allowed.has_value()) {
      invocation.reply.reject_message(allowed.error().message);
      return;
    }
    if (is_builtin_operation(invocation.command)) {
      run_builtin(shell, settings, invocation);
      return;
    }
    // An empty handler is skipped, since calling an empty std::function throws. A handler that
    // returns true has taken the call and its reply; false means it does not know the name.
    if (handler && handler(invocation)) return;
    invocation.reply.reject_message(unknown_command_message(invocation.command));
  } catch (const std::exception& failure) {
    invocation.reply.reject_message("command " + invocation.command + " failed: " + failure.what());
  } catch (...) {
    // Catches what is not derived from std::exception; there is no message to pass on, so only the
    // command is named.
    invocation.reply.reject_message("command " + invocation.command + " failed");
  }
}

}  // namespace velmora::shell
