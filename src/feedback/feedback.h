#pragma once

// The feedback form's submission: checks, the diagnostic log exported and
// uploaded, then the feedback posted with the log's address.
//
// Contract:
// - Feedback never goes out without its log: when the export or the upload
//   fails, no feedback request is made and the command fails.
// - The store lock is held only to copy the user id.
// - Nothing is stored, retried or emitted; a failure logs nothing.
// - Messages are the Chinese sentences the form shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/fwd.h"
#include "common/result.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace velmora::feedback {

struct FeedbackImageAttachment {
  std::string name;
  std::string mime_type;
  std::string data_base64;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const FeedbackImageAttachment&, const FeedbackImageAttachment&) = default;
};
VELMORA_JSON_DECLARE(FeedbackImageAttachment)

struct FeedbackSubmission {
  std::string comments;
  std::optional<std::string> contact;
  std::vector<FeedbackImageAttachment> images;

  friend bool operator==(const FeedbackSubmission&, const FeedbackSubmission&) = default;
};
VELMORA_JSON_DECLARE(FeedbackSubmission)

struct ValidatedFeedback {
  std::string comments;
  std::optional<std::string> contact;
  std::vector<std::string> image_data_urls;
};

// The image's data URL, re-encoded from its checked bytes.
Result<std::string> validate_feedback_image(const FeedbackImageAttachment& image);
Result<ValidatedFeedback> validate_feedback_submission(const FeedbackSubmission& submission);

// Blocks until both services answered; {"analysisUrl":...,"logAttached":true}.
Result<std::string> submit_feedback(state::App& app, state::AppState& app_state, const FeedbackSubmission& payload);

}  // namespace velmora::feedback
