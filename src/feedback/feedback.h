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

// An accepted image's data URL: "data:", the media type, ";base64," and the
// Base64 text, which the strict reading makes the one encoding of its bytes.
// Both parts stay in the submission they were checked from, so that images of
// several MiB are not copied once more here; it lives as long as that does.
struct ImageDataUrl {
  std::string_view mime_type;
  std::string_view base64;

  std::size_t size() const { return mime_type.size() + base64.size() + 13; }
  void append_to(std::string& out) const;
  std::string text() const;
};

struct ValidatedFeedback {
  std::string comments;
  std::optional<std::string> contact;
  std::vector<ImageDataUrl> image_data_urls;  // views into the submission
};

Result<ImageDataUrl> validate_feedback_image(const FeedbackImageAttachment& image);
Result<ValidatedFeedback> validate_feedback_submission(const FeedbackSubmission& submission);
// The data URLs would point into a submission that is gone.
Result<ValidatedFeedback> validate_feedback_submission(FeedbackSubmission&&) = delete;

// Blocks until both services answered; {"analysisUrl":...,"logAttached":true}.
Result<std::string> submit_feedback(state::App& app, state::AppState& app_state, const FeedbackSubmission& payload);

}  // namespace velmora::feedback
