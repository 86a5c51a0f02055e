#pragma once

// Sentry envelopes: one header line, one item header line, the item. The JSON
// of the client lives in envelope.cpp alone, so it can move onto the record
// layer as one piece.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash_reporting/error_reporting.h"

namespace velmora::crash_reporting {

struct SdkInfo {
  std::string name;
  std::string version;
  std::vector<std::string> integrations;
};

struct TransactionRecord {
  std::string event_id;
  std::string name;
  std::string operation;
  std::string status;
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> server_name;
  std::optional<ReportUser> user;
  std::map<std::string, std::string> tags;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
};

std::string event_envelope(const Dsn& dsn, const ReportEvent& event, const SdkInfo& sdk,
                           std::chrono::system_clock::time_point now);
std::string transaction_envelope(const Dsn& dsn, const TransactionRecord& transaction, const SdkInfo& sdk,
                                 std::chrono::system_clock::time_point now);

// 2 * bytes lower-case hexadecimal digits from a random source.
std::string random_hex(std::size_t bytes);

}  // namespace velmora::crash_reporting
