#pragma once

// The error-reporting client of the main program: the least client the
// program needs, sending Sentry envelopes over HTTP. It is started first
// thing at process entry and stays for the rest of the process.
//
// Contract:
// - The client is process-wide and may be used from any thread. Sending
//   happens on a worker thread; nothing here blocks except flush().
// - Every error event passes filter_error_event before it is sent: no server
//   name, no request data, a user with only its id. Transactions pass the
//   sampler; only the daily heartbeat is let through.
// - Delivery failures are the client's: nothing retries or logs them.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::crash_reporting {

struct ReportUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> ip_address;
  std::optional<std::string> username;

  friend bool operator==(const ReportUser&, const ReportUser&) = default;
};

struct ReportRequest {
  std::string url;
  std::string method;
  std::string data;
  std::string query_string;
  std::string cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
};

struct ReportEvent {
  std::string event_id;  // filled in when empty
  std::string level = "error";
  std::string message;
  std::string exception_type;
  std::string exception_value;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> dist;
  std::optional<std::string> server_name;
  std::optional<ReportUser> user;
  std::optional<ReportRequest> request;
  std::map<std::string, std::string> tags;
};

struct SamplingContext {
  std::string name;
  std::string operation;
};

struct ErrorReportingOptions;

struct Integration {
  std::string name;
  std::function<void(ErrorReportingOptions&)> setup;
};

struct ErrorReportingOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  // The machine's name unless an integration removes it.
  std::optional<std::string> server_name;
  std::function<std::optional<ReportEvent>(ReportEvent)> before_send;
  std::function<double(const SamplingContext&)> traces_sampler;  // none: no transaction is sent
  std::vector<Integration> integrations;
};

struct Dsn {
  std::string text;
  std::string public_key;
  std::string envelope_url;  // scheme://host[:port][/prefix]/api/<project>/envelope/
};
Result<Dsn> parse_dsn(std::string_view text);

class EnvelopeTransport;
class ErrorReportingClient;

// A performance transaction; sent when finished if the sampler let it in.
class Transaction {
 public:
  Transaction(std::shared_ptr<ErrorReportingClient> client, SamplingContext context);
  void set_tag(std::string key, std::string value);
  void set_status(std::string status);
  void set_user(ReportUser user);
  void finish();

 private:
  std::shared_ptr<ErrorReportingClient> client_;
  SamplingContext context_;
  bool sampled_ = false;
  std::string status_ = "ok";
  std::map<std::string, std::string> tags_;
  std::optional<ReportUser> user_;
  std::chrono::system_clock::time_point started_;
};

class ErrorReportingClient : public std::enable_shared_from_this<ErrorReportingClient> {
 public:
  // Parses the DSN and builds the HTTP transport; each can fail on its own.
  enum class FailedStep { none = 0, dsn, http_client };
  struct CreateError {
    FailedStep step = FailedStep::none;
    std::string message;
  };
  static std::shared_ptr<ErrorReportingClient> create(ErrorReportingOptions options, CreateError& error);

  ~ErrorReportingClient();

  bool is_enabled() const;
  void set_user(std::optional<ReportUser> user);
  void set_tag(std::string key, std::string value);
  void capture_event(ReportEvent event);
  Transaction start_transaction(SamplingContext context);
  // True when everything pending was sent within `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout`, then stops sending (a report still on its
  // way is cut there).
  void close(std::chrono::milliseconds timeout);

  const ErrorReportingOptions& options() const { return options_; }

 private:
  friend class Transaction;
  ErrorReportingClient(ErrorReportingOptions options, Dsn dsn, std::unique_ptr<EnvelopeTransport> transport);
  double sample_rate(const SamplingContext& context) const;
  void send_transaction(const SamplingContext& context, const std::string& status,
                        const std::map<std::string, std::string>& tags, const std::optional<ReportUser>& user,
                        std::chrono::system_clock::time_point started);

  ErrorReportingOptions options_;
  Dsn dsn_;
  std::unique_ptr<EnvelopeTransport> transport_;
  struct Scope;
  std::unique_ptr<Scope> scope_;
};

// The process-wide client.
std::shared_ptr<ErrorReportingClient> current_error_reporting_client();

// Holds the process-wide client; run() keeps it for the process's life.
class ErrorReportingGuard {
 public:
  explicit ErrorReportingGuard(std::shared_ptr<ErrorReportingClient> client);
  ErrorReportingGuard(ErrorReportingGuard&&) noexcept;
  ErrorReportingGuard& operator=(ErrorReportingGuard&&) = delete;
  ~ErrorReportingGuard();

  ErrorReportingClient& client() { return *client_; }

 private:
  std::shared_ptr<ErrorReportingClient> client_;
};

// Starts the client with the build's settings; on failure writes one line
// to `diagnostics` (standard error: the log does not exist yet) and returns
// nothing. The DSN can be given for tests and other deployments.
std::optional<ErrorReportingGuard> init_error_reporting();
std::optional<ErrorReportingGuard> init_error_reporting(std::string_view dsn, std::ostream& diagnostics);

ReportEvent filter_error_event(ReportEvent event);
double sample_transaction(const SamplingContext& context);
std::optional<ReportUser> normalize_report_user(const std::optional<ReportUser>& user);

// The crash-reporting user of the scope, set by the setup step.
void set_error_reporting_user(std::string_view user_id);

// The daily heartbeat transaction under a scope that carries `user`.
void send_daily_alive_transaction(ErrorReportingClient& client, const ReportUser& user, std::string_view day);
void send_daily_alive_event(const ReportUser& user, std::string_view day);
// Sends the heartbeat and waits up to 2 s for it to leave; blocks, so it runs
// on a blocking thread.
bool report_daily_alive(std::string_view user_id, std::string_view day);

}  // namespace velmora::crash_reporting
