#pragma once

// Where envelopes go. The HTTP transport posts each envelope to the DSN's
// envelope address from one worker thread, in order.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "crash_reporting/error_reporting.h"

namespace velmora::crash_reporting {

class EnvelopeTransport {
 public:
  virtual ~EnvelopeTransport() = default;
  virtual void send(std::string envelope) = 0;
  // True when nothing is queued or in flight any more within `timeout`.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Stops the worker at once: what is still queued is dropped, and the
  // transfer under way is cut.
  virtual void shutdown() = 0;
};

// Builds the HTTP client with its defaults; fails when that cannot be done.
Result<std::unique_ptr<EnvelopeTransport>> make_http_transport(const Dsn& dsn, std::string user_agent);

}  // namespace velmora::crash_reporting
