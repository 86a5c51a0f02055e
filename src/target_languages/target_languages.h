#pragma once

// The translation target languages: the command that fetches the service's
// list unchanged, the host test that lets login cookies travel with it, and
// the payload with which the language picker is opened.

#include <string>
#include <string_view>

#include "common/result.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"

namespace velmora::target_languages {

// https on one of the three service hosts (any letter case, any port).
bool is_trusted_service_url(std::string_view url);

// The service's JSON document, or the error text the web interface shows.
Result<std::string> get_target_languages(const realtime::ServiceHost& host,
                                         const realtime::RealtimeTicketSignedParameters& params);

// The message of a refused (non-2xx) answer.
std::string refusal_message(std::uint16_t status, std::string_view body_json);

struct LanguagePickerOpenPayload {
  std::string target_language;
  std::string source_window;
  std::string surface;
};

// {"targetLanguage","sourceWindow","surface"}
std::string write_language_picker_open_payload(const LanguagePickerOpenPayload& payload);

}  // namespace velmora::target_languages
