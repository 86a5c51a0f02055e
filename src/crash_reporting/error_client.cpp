/*
 * Runs the error reporting client: it checks the DSN, builds the client, merges shared user and
 * tags into what is captured, and passes finished envelopes to the transport.
 * init_error_reporting() creates a client and returns a guard that binds it as the process-wide
 * current one; free functions such as set_error_reporting_user() look it up there. Destroying the
 * guard unbinds the client and closes it, so the guard has to live as long as reporting is wanted.
 * Events pass through the before_send hook, while transactions are decided by the sampler when
 * they start and skip that hook.
 */
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <random>

#include "crash_reporting/envelope.h"
#include "crash_reporting/error_reporting.h"
#include "crash_reporting/http_transport.h"
#include "crash_reporting/reporting_settings.h"
#include "common/text.h"
#include "env/url.h"

namespace velmora::crash_reporting {
namespace {

constexpr std::string_view sdk_name = "velmora.error-reporting";
constexpr std::string_view sdk_version = "1.1.0";
constexpr std::string_view clear_server_name_integration = "velmora-clear-server-name";

// The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated even
// if it was cut short. Failure and an empty name both give no value.
std::optional<std::string> machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

SdkInfo sdk_info(const ErrorReportingOptions& options) {
  SdkInfo sdk{std::string(sdk_name), std::string(sdk_version), {}};
  for (const Integration& integration : options.integrations) sdk.integrations.push_back(integration.name);
  return sdk;
}

// Process-wide current client; replaced whole, read by copy.
std::mutex current_mutex;
std::shared_ptr<ErrorReportingClient> current_client;

void bind_client(std::shared_ptr<ErrorReportingClient> client) {
  std::lock_guard lock(current_mutex);
  current_client = std::move(client);
}

}  // namespace

// Accepts http or https with a user name (the public key), a host and a numeric last path segment.
// Segments before the project are kept as a prefix: "/relay/42/" gives project "42" and the
// endpoint path "/relay/api/42/envelope/", while "/42" gives "/api/42/envelope/".
Result<Dsn> parse_dsn(std::string_view text) {
  auto invalid = [](std::string why) { return make_error(ErrorCode::invalid_argument, std::move(why)); };
  auto parsed = url::parse_url(text);
  if (!parsed.has_value()) return invalid(parsed.error().message);
  const url::ParsedUrl& address = parsed.value();
  if (address.scheme != "https" && address.scheme != "http") return invalid("unsupported scheme " + address.scheme);
  if (address.username.empty()) return invalid("missing public key");
  if (!address.has_host()) return invalid("missing host");
  std::string path = address.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  // Starting from "not empty" rejects a DSN without a path, for which the loop below would have
  // nothing to test.
  bool digits = !project.empty();
  for (char c : project) digits = digits && c >= '0' && c <= '9';
  if (!digits) return invalid("invalid project id");
  std::string origin = address.scheme + "://" + address.host;
  if (address.port) origin += ":" + std::to_string(*address.port);
  // The original text is kept beside the endpoint because the envelope header repeats the DSN as
  // it was given.
  return Dsn{std::string(text), address.username, origin + prefix + "/api/" + project + "/envelope/"};
}

// The user and tags that later events and transactions inherit. The mutex guards both and is held
// only while they are changed or copied, not during a hook or a send.
struct ErrorReportingClient::Scope {
  std::mutex mutex;
  std::optional<ReportUser> user;
  std::map<std::string, std::string> tags;
};

// Returns null with `error` naming the failed step, or a client with `error` untouched.
// Integrations are set up only once the DSN and the transport are good.
std::shared_ptr<ErrorReportingClient> ErrorReportingClient::create(ErrorReportingOptions options, CreateError& error) {
  auto dsn = parse_dsn(options.dsn);
  if (!dsn.has_value()) {
    error = {FailedStep::dsn, dsn.error().message};
    return nullptr;
  }
  std::string user_agent(sdk_name);
  user_agent.append("/").append(sdk_version);
  auto transport = make_http_transport(dsn.value(), user_agent);
  if (!transport.has_value()) {
    error = {FailedStep::http_client, transport.error().message};
    return nullptr;
  }
  // Setup runs before the options move into the client, so what it changes holds for everything
  // the client sends. It must not add or remove integrations, since this loop is walking that
  // list.
  for (const Integration& integration : options.integrations) {
    if (integration.setup) integration.setup(options);
  }
  // The client must be owned by a shared_ptr, because start_transaction() calls
  // shared_from_this().
  return std::shared_ptr<ErrorReportingClient>(
      new ErrorReportingClient(std::move(options), std::move(dsn.value()), std::move(transport.value())));
}

ErrorReportingClient::ErrorReportingClient(ErrorReportingOptions options, Dsn dsn,
                                           std::unique_ptr<EnvelopeTransport> transport)
    : options_(std::move(options)), dsn_(std::move(dsn)), transport_(std::move(transport)),
      scope_(std::make_unique<Scope>()) {}

// After close() this is a second shutdown of the same transport, so a transport has to accept
// being shut down twice.
ErrorReportingClient::~ErrorReportingClient() { transport_->shutdown(); }

// Says only that a transport exists. close() shuts the transport down without resetting it, so
// this stays true afterwards.
bool ErrorReportingClient::is_enabled() const { return transport_ != nullptr; }

void ErrorReportingClient::set_user(std::optional<ReportUser> user) {
  std::lock_guard lock(scope_->mutex);
  scope_->user = std::move(user);
}

void ErrorReportingClient::set_tag(std::string key, std::string value) {
  std::lock_guard lock(scope_->mutex);
  scope_->tags[std::move(key)] = std::move(value);
}

// Fills gaps from the scope and the options without overriding the event: its own user, release
// and environment win, and emplace leaves a tag that is already present alone. The hook runs last,
// so it sees the merged event and can strip what was merged in, or drop the event by returning
// nothing.
void ErrorReportingClient::capture_event(ReportEvent event) {
  if (event.event_id.empty()) event.event_id = random_hex(16);
  {
    std::lock_guard lock(scope_->mutex);
    if (!event.user && scope_->user) event.user = scope_->user;
    for (const auto& [key, value] : scope_->tags) event.tags.emplace(key, value);
  }
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  if (!event.server_name && options_.server_name) event.server_name = options_.server_name;
  // The scope's lock is released by now; a hook that called set_tag() or set_user() under it would
  // deadlock.
  if (options_.before_send) {
    std::optional<ReportEvent> kept = options_.before_send(std::move(event));
    if (!kept) return;
    event = std::move(*kept);
  }
  transport_->send(event_envelope(dsn_, event, sdk_info(options_), std::chrono::system_clock::now()));
}

// Without a sampler the rate is 0, so no transaction is sent.
double ErrorReportingClient::sample_rate(const SamplingContext& context) const {
  return options_.traces_sampler ? options_.traces_sampler(context) : 0.0;
}

Transaction ErrorReportingClient::start_transaction(SamplingContext context) {
  return Transaction(shared_from_this(), std::move(context));
}

// Merges as capture_event() does, with the transaction's own user and tags ahead of the scope's,
// but before_send is not applied, so callers must pass only what may leave the machine. Trace and
// event ids have 32 digits, the span id 16.
void ErrorReportingClient::send_transaction(const SamplingContext& context, const std::string& status,
                                            const std::map<std::string, std::string>& tags,
                                            const std::optional<ReportUser>& user,
                                            std::chrono::system_clock::time_point started) {
  TransactionRecord record;
  record.event_id = random_hex(16);
  record.name = context.name;
  record.operation = context.operation;
  record.status = status;
  record.trace_id = random_hex(16);
  record.span_id = random_hex(8);
  record.release = options_.release;
  record.environment = options_.environment;
  record.server_name = options_.server_name;
  record.tags = tags;
  record.started = started;
  record.finished = std::chrono::system_clock::now();
  {
    std::lock_guard lock(scope_->mutex);
    record.user = user ? user : scope_->user;
    for (const auto& [key, value] : scope_->tags) record.tags.emplace(key, value);
  }
  transport_->send(transaction_envelope(dsn_, record, sdk_info(options_), record.finished));
}

bool ErrorReportingClient::flush(std::chrono::milliseconds timeout) { return transport_->flush(timeout); }

// The flush comes first, giving envelopes already handed over up to the timeout before the
// transport shuts down. Its result is not reported.
void ErrorReportingClient::close(std::chrono::milliseconds timeout) {
  transport_->flush(timeout);
  transport_->shutdown();
}

Transaction::Transaction(std::shared_ptr<ErrorReportingClient> client, SamplingContext context)
    : client_(std::move(client)), context_(std::move(context)), started_(std::chrono::system_clock::now()) {
  if (client_) {
    // A rate of 1 always samples, 0 never; anything between draws.
    const double rate = client_->sample_rate(context_);
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The choice is made once, here, and finish() obeys it. At a rate of 0.25 a draw of 0.1
    // samples and one of 0.6 does not.
    sampled_ = rate >= 1.0 || (rate > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(generator) < rate);
  }
}

void Transaction::set_tag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
void Transaction::set_status(std::string status) { status_ = std::move(status); }
void Transaction::set_user(ReportUser user) { user_ = std::move(user); }

void Transaction::finish() {
  if (!client_ || !sampled_) return;
  client_->send_transaction(context_, status_, tags_, user_, started_);
  sampled_ = false;  // sent once
}

// The returned copy keeps the client alive for the caller even if the guard unbinds it meanwhile.
std::shared_ptr<ErrorReportingClient> current_error_reporting_client() {
  std::lock_guard lock(current_mutex);
  return current_client;
}

ErrorReportingGuard::ErrorReportingGuard(std::shared_ptr<ErrorReportingClient> client) : client_(std::move(client)) {
  bind_client(client_);
}

// Leaves the source guard empty, so its destructor returns early and the client stays bound and
// open.
ErrorReportingGuard::ErrorReportingGuard(ErrorReportingGuard&& other) noexcept : client_(std::move(other.client_)) {}

ErrorReportingGuard::~ErrorReportingGuard() {
  if (!client_) return;
  {
    std::lock_guard lock(current_mutex);
    // Unbinds only its own client, since a later guard may have bound another one. Unbinding
    // before the close means new lookups no longer find a client that is shutting down.
    if (current_client == client_) current_client.reset();
  }
  // Done outside the lock, because the flush may take up to two seconds and lookups of the current
  // client would wait for it.
  client_->close(std::chrono::seconds(2));
}

std::optional<ErrorReportingGuard> init_error_reporting() { return init_error_reporting(effective_report_dsn(), std::cerr); }

// A failure is not fatal: it writes one line to `diagnostics` and returns nothing, and the free
// functions then find no client from this call.
std::optional<ErrorReportingGuard> init_error_reporting(std::string_view dsn, std::ostream& diagnostics) {
  ErrorReportingOptions options;
  options.dsn = std::string(dsn);
  options.release = std::string(report_release);
  options.environment = std::string(report_environment);
  options.server_name = machine_name();
  options.before_send = [](ReportEvent event) -> std::optional<ReportEvent> { return filter_error_event(std::move(event)); };
  options.traces_sampler = sample_transaction;
  // Clears the machine name set above while create() runs, so neither events nor transactions
  // carry it.
  options.integrations.push_back(
      {std::string(clear_server_name_integration), [](ErrorReportingOptions& o) { o.server_name.reset(); }});

  ErrorReportingClient::CreateError error;
  auto client = ErrorReportingClient::create(std::move(options), error);
  if (!client) {
    if (error.step == ErrorReportingClient::FailedStep::dsn) {
      diagnostics << "native Sentry disabled because its DSN is invalid: " << error.message << "\n";
    } else {
      diagnostics << "native Sentry disabled because its HTTP client failed to initialize: " << error.message << "\n";
    }
    diagnostics.flush();
    return std::nullopt;
  }
  return std::optional<ErrorReportingGuard>(std::in_place, std::move(client));
}

// As the before_send hook this runs after the merge, so it also removes a server name or user
// details that came from the options or the scope. The dist is overwritten, whereas the two tags
// are only added where the event has none of that name.
ReportEvent filter_error_event(ReportEvent event) {
  event.dist = std::string(report_dist);
  event.server_name.reset();
  event.user = normalize_report_user(event.user);
  event.request.reset();
  event.tags.emplace("runtime", std::string(runtime_tag));
  event.tags.emplace("surface", std::string(core_surface_tag));
  return event;
}

// Both name and operation must match; any other transaction gets rate 0 and is not sent.
double sample_transaction(const SamplingContext& context) {
  return context.name == daily_transaction_name && context.operation == daily_transaction_operation ? 1.0 : 0.0;
}

// Reduces a user to a cleaned id and drops email, address and user name: "  42 " with an email
// becomes just "42". An id with nothing left after trimming means no user at all.
std::optional<ReportUser> normalize_report_user(const std::optional<ReportUser>& user) {
  if (!user) return std::nullopt;
  const std::string decoded = text::decode_utf8_lossy(user->id);
  // A view into `decoded`, so it is copied into the result before that string goes away.
  const std::string_view id = text::trim_white_space(decoded);
  if (id.empty()) return std::nullopt;
  return ReportUser{std::string(id), std::nullopt, std::nullopt, std::nullopt};
}

// A blank id normalises to no user, so passing one clears the user set before. Without a current
// client the call does nothing.
void set_error_reporting_user(std::string_view user_id) {
  if (auto client = current_error_reporting_client()) {
    client->set_user(normalize_report_user(ReportUser{std::string(user_id), {}, {}, {}}));
  }
}

namespace {

SamplingContext daily_alive_context() {
  return {std::string(daily_transaction_name), std::string(daily_transaction_operation)};
}

// Tags and status have to be set before finish(), which sends at once. As the transaction's own
// tags they win over scope tags of the same name.
void finish_daily_alive(Transaction& transaction, std::string_view day) {
  transaction.set_tag("runtime", std::string(runtime_tag));
  transaction.set_tag("surface", "app");
  transaction.set_tag("alive_day", std::string(day));
  transaction.set_tag("build_number", std::string(build_number));
  transaction.set_status("ok");
  transaction.finish();
}

}  // namespace

void send_daily_alive_transaction(ErrorReportingClient& client, const ReportUser& user, std::string_view day) {
  Transaction transaction = client.start_transaction(daily_alive_context());
  // Set explicitly so that the report names this user even if the scope's user has changed since.
  transaction.set_user(user);
  finish_daily_alive(transaction, day);
}

void send_daily_alive_event(const ReportUser& user, std::string_view day) {
  auto client = current_error_reporting_client();
  if (client && client->is_enabled()) {
    send_daily_alive_transaction(*client, user, day);
    return;
  }
  // No active client: the transaction is built as usual and goes nowhere.
  Transaction transaction(nullptr, daily_alive_context());
  finish_daily_alive(transaction, day);
}

// True only if the flush succeeded within its two seconds, for which the calling thread may block.
// An unusable id or no client gives false.
bool report_daily_alive(std::string_view user_id, std::string_view day) {
  const std::optional<ReportUser> user = normalize_report_user(ReportUser{std::string(user_id), {}, {}, {}});
  if (!user) return false;
  auto client = current_error_reporting_client();
  if (!client || !client->is_enabled()) return false;
  send_daily_alive_event(*user, day);
  // Looked up again because the client may have been unbound during the send; with none left,
  // delivery cannot be confirmed and the answer is false.
  client = current_error_reporting_client();
  if (!client) return false;
  return client->flush(std::chrono::seconds(2));
}

}  // namespace velmora::crash_reporting
