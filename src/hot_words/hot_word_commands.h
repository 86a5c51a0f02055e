#pragma once

// The bodies of the hot-word, polish, suggestion and correction commands:
// input checks before any request, one request through the dictionary
// client, the answer's records as the JSON result. Each waits on the
// network: run it off the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/raw_json.h"
#include "hot_words/dictionary_client.h"
#include "hot_words/dictionary_records.h"

namespace velmora::hot_words {

using Params = realtime::RealtimeTicketSignedParameters;

// The results are JSON texts for the page.
Outcome<std::string> list_hot_words(const DictionaryHost& host, const Params& params, std::uint64_t page,
                                    std::uint64_t limit, const std::optional<std::string>& keyword);
Outcome<std::string> create_hot_word(const DictionaryHost& host, const Params& params, const std::string& word);
Outcome<std::string> create_hot_words(const DictionaryHost& host, const Params& params,
                                      const std::vector<HotWordUpload>& items);
Outcome<std::string> update_hot_word(const DictionaryHost& host, const Params& params, const std::string& hot_word_id,
                                     const std::string& word);
Outcome<std::string> delete_hot_word(const DictionaryHost& host, const Params& params, const std::string& hot_word_id);
Outcome<std::string> batch_delete_hot_words(const DictionaryHost& host, const Params& params,
                                            const std::vector<std::string>& ids);
Outcome<std::string> import_hot_words(const DictionaryHost& host, const Params& params, const std::string& file_name,
                                      const std::vector<std::uint8_t>& bytes);
Outcome<std::string> get_account_polish_config(const DictionaryHost& host, const Params& params,
                                               const records::LoginState& expected_login);
Outcome<std::string> update_account_polish_config(const DictionaryHost& host, const Params& params,
                                                  const records::LoginState& expected_login, const json::RawJson& patch);
Outcome<std::string> submit_suggestion_action(const DictionaryHost& host, const Params& params,
                                              const std::string& correction_id, const std::string& action,
                                              const std::vector<std::string>& words);

Outcome<Ok> validate_polish_patch(const json::RawJson& patch);

// The multipart body of an import: the file part "file" (text/plain, the
// bytes unchanged) and the field "addSource". The file name goes into the
// part header quoted; characters that would end the quote or the header
// line are percent-encoded, as browsers do.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody import_form(const std::string& file_name, std::string_view content, const std::string& boundary);

}  // namespace velmora::hot_words
