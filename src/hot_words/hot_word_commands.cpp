/*
 * Carries out the dictionary commands, from the caller's arguments to the JSON text handed back.
 * Each command captures the account, checks its input and calls run_request with two callables:
 * one fills in the query or body, the other sends the request and reads the answer. For most
 * commands sender builds the second from a reader and an encoder of the records module. The
 * captured account is handed to both the building and the sending step, so one command stays tied
 * to one login. The first step that fails ends the command with its error.
 */
#include "hot_words/hot_word_commands.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/text.h"
#include "store/local_store.h"

namespace velmora::hot_words {
namespace {

constexpr std::string_view hot_words_path = "/api/v1/hot-words";

// Capture, URL, request: the steps every command shares after its input
// checks. `prepare` adds the command's query pairs and body.
template <class Prepare, class Send>
auto run_request(const DictionaryHost& host, const Params& params, const PersonalizationAccount& account,
                 const std::string& path, const std::string& method, Prepare prepare, Send send)
    -> decltype(send(std::declval<DictionaryRequest&>())) {
  // The URL and the config come from one resolution and go to the builder together, so both
  // describe the same endpoint.
  auto endpoint = resolve_dictionary_base_url(host, path);
  if (const auto* error = error_of(endpoint)) return *error;
  auto& resolved = std::get<ResolvedEndpoint>(endpoint);
  auto request = build_dictionary_request(resolved.url, method, host, account, resolved.config, params);
  if (const auto* error = error_of(request)) return *error;
  auto& built = std::get<DictionaryRequest>(request);
  // This step has no way to report a failure, so input checks belong before run_request. It runs
  // on the built request, because append_query needs the signed parameters already in the URL.
  prepare(built);
  return send(built);
}

// The returned callable holds host and account by reference and must not outlive them. The
// commands use it within the same run_request call, while `captured` still points into their local
// `account`.
template <class Reader, class Encode>
auto sender(const DictionaryHost& host, const PersonalizationAccount& account, Reader reader, Encode encode) {
  return [&host, &account, reader, encode](DictionaryRequest& request) -> Outcome<std::string> {
    auto read = send_dictionary_request(request, host, account, reader);
    if (const auto* error = error_of(read)) return *error;
    // Index 0 is the success value whatever its type, which lets one callable serve every reader.
    return encode(std::get<0>(read));
  };
}

// For a request that needs nothing beyond its path and the signed parameters, such as deleting one
// word by id.
const auto no_preparation = [](DictionaryRequest&) {};

std::string upload_json(const std::string& word, const std::string& add_source) {
  return write_hot_word_upload(HotWordUpload{word, add_source});
}

// A UUID without its four hyphens leaves 32 hex digits; with the 17 characters in front the
// boundary has 49, below the 70 that multipart allows.
std::string random_boundary() {
  std::string id = store::new_uuid_v4();
  std::erase(id, '-');
  return "----velmora-form-" + id;
}

}  // namespace

Outcome<std::string> list_hot_words(const DictionaryHost& host, const Params& params, std::uint64_t page,
                                    std::uint64_t limit, const std::optional<std::string>& keyword) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  // Keeps the page size within 1 to 100: 0 becomes 1 and 250 becomes 100. The page number is
  // passed on as given.
  const std::uint64_t size = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 100);
  std::optional<std::string> filter;
  // A keyword that is not UTF-8 or is blank is dropped, not reported, and the list then comes
  // unfiltered. "  tea " is sent as "tea".
  if (keyword.has_value() && text::is_valid_utf8(*keyword)) {
    const auto trimmed = text::trim_white_space(*keyword);
    if (!trimmed.empty()) filter = std::string(trimmed);
  }
  const auto& captured = std::get<PersonalizationAccount>(account);
  return run_request(
      host, params, captured, std::string(hot_words_path), "GET",
      [&](DictionaryRequest& request) {
        // The values go in plain, since append_query does the form encoding; encoding them here
        // would do it twice.
        std::vector<std::pair<std::string, std::string>> pairs = {{"page", std::to_string(page)},
                                                                   {"limit", std::to_string(size)}};
        if (filter.has_value()) pairs.emplace_back("keyword", *filter);
        request.append_query(pairs);
      },
      sender(host, captured, read_hot_word_list_response, write_hot_word_items));
}

Outcome<std::string> create_hot_word(const DictionaryHost& host, const Params& params, const std::string& word) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  const auto& captured = std::get<PersonalizationAccount>(account);
  // The source is fixed to MANUAL here; AUTO can be given only through create_hot_words.
  return run_request(
      host, params, captured, std::string(hot_words_path), "POST",
      [&](DictionaryRequest& request) { request.attach_json(upload_json(word, "MANUAL")); },
      sender(host, captured, read_hot_word_item_response, write_hot_word_item));
}

Outcome<std::string> create_hot_words(const DictionaryHost& host, const Params& params,
                                      const std::vector<HotWordUpload>& items) {
  // The batch is checked before the account is captured, so a bad one fails without reading the
  // login. The commands that take ids do it the other way round: with both wrong, they report the
  // account error.
  if (auto valid = validate_hot_word_uploads(items); error_of(valid) != nullptr) return *error_of(valid);
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  const auto& captured = std::get<PersonalizationAccount>(account);
  return run_request(
      host, params, captured, "/api/v1/multi-hot-words", "POST",
      [&](DictionaryRequest& request) { request.attach_json(write_hot_word_uploads(items)); },
      sender(host, captured, read_hot_word_list_response, write_hot_word_items));
}

Outcome<std::string> update_hot_word(const DictionaryHost& host, const Params& params, const std::string& hot_word_id,
                                     const std::string& word) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  // The id becomes part of the URL path, so it has to pass before the path is put together.
  if (auto valid = validate_hot_word_id(hot_word_id); error_of(valid) != nullptr) return *error_of(valid);
  const auto& captured = std::get<PersonalizationAccount>(account);
  // For id "a1" the path ends in /a1/update. The body is written by hand because HotWordUpload
  // would add an addSource key; json::to_text supplies the quotes and escapes of the word.
  return run_request(
      host, params, captured, std::string(hot_words_path) + "/" + hot_word_id + "/update", "POST",
      [&](DictionaryRequest& request) { request.attach_json("{\"word\":" + json::to_text(word) + "}"); },
      sender(host, captured, read_hot_word_item_response, write_hot_word_item));
}

Outcome<std::string> delete_hot_word(const DictionaryHost& host, const Params& params, const std::string& hot_word_id) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  if (auto valid = validate_hot_word_id(hot_word_id); error_of(valid) != nullptr) return *error_of(valid);
  const auto& captured = std::get<PersonalizationAccount>(account);
  // The answer's data must be present but is not used. The command still returns JSON text, as the
  // others do, here the literal null.
  return run_request(host, params, captured, std::string(hot_words_path) + "/" + hot_word_id + "/delete", "POST",
                     no_preparation,
                     sender(host, captured, read_hot_word_present_data_response, [](Ok) { return std::string("null"); }));
}

Outcome<std::string> batch_delete_hot_words(const DictionaryHost& host, const Params& params,
                                            const std::vector<std::string>& ids) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  if (auto valid = validate_batch_delete_ids(ids); error_of(valid) != nullptr) return *error_of(valid);
  const auto& captured = std::get<PersonalizationAccount>(account);
  // The ids travel in the body, as in {"hotWordIds":["a","b"]}, so a single request covers the
  // whole batch.
  return run_request(
      host, params, captured, std::string(hot_words_path) + "/batch-delete", "POST",
      [&](DictionaryRequest& request) { request.attach_json("{\"hotWordIds\":" + json::to_text(ids) + "}"); },
      sender(host, captured, read_hot_word_batch_delete_response, encode_hot_word_batch_delete_result));
}

// Builds two parts, the file and then addSource, and returns the body with the Content-Type that
// names its boundary. The caller must choose a boundary that does not occur in the content, or the
// receiver would end the file part too early.
MultipartBody import_form(const std::string& file_name, std::string_view content, const std::string& boundary) {
  std::string quoted;
  for (char c : file_name) {
    // A quote would end the filename and a line break would end the header line, so these three
    // are percent-encoded: a"b.txt becomes a%22b.txt.
    if (c == '"') quoted += "%22";
    else if (c == '\r') quoted += "%0D";
    else if (c == '\n') quoted += "%0A";
    else quoted += c;
  }
  MultipartBody form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted +
              "\"\r\nContent-Type: text/plain\r\n\r\n";
  // The view carries its length, so zero bytes in the file are copied like any others.
  form.body.append(content);
  // The line break in front of a delimiter belongs to the delimiter, so the file arrives without
  // an added newline. The two hyphens after the last boundary close the form.
  form.body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"addSource\"\r\n\r\nMANUAL\r\n--" +
               boundary + "--\r\n";
  return form;
}

Outcome<std::string> import_hot_words(const DictionaryHost& host, const Params& params, const std::string& file_name,
                                      const std::vector<std::uint8_t>& bytes) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  // One copy serves the file check, the boundary search and the form, so all three see the same
  // bytes.
  const std::string content(bytes.begin(), bytes.end());
  if (auto valid = validate_import_file(file_name, content); error_of(valid) != nullptr) return *error_of(valid);
  std::string upload_name(file_name_component(file_name));
  // The file check above has already seen the name as given; this only replaces an unusable name
  // in the form, so the import goes on.
  if (!text::is_valid_utf8(upload_name) || text::trim_white_space(upload_name).empty()) upload_name = "hot-words.txt";
  // The boundary is fresh per upload; one that occurs in the file is drawn again.
  std::string boundary = random_boundary();
  while (content.find(boundary) != std::string::npos) boundary = random_boundary();
  const auto form = import_form(upload_name, content, boundary);
  const auto& captured = std::get<PersonalizationAccount>(account);
  return run_request(
      host, params, captured, std::string(hot_words_path) + "/import", "POST",
      [&](DictionaryRequest& request) {
        // Body and header must come from the same form, since the receiver splits the body by the
        // boundary named in the header.
        request.http.body = form.body;
        request.http.headers.emplace_back("Content-Type", form.content_type);
      },
      sender(host, captured, read_hot_word_import_response, encode_hot_word_import_result));
}

// Either switch may be left out, but not both: {"smartPolishEnabled":true} passes, while {}, an
// unknown key or the value 1 in place of true is refused.
Outcome<Ok> validate_polish_patch(const json::RawJson& patch) {
  auto invalid = [](std::string message) { return HotWordCommandError{400, "INVALID_REQUEST", std::move(message), false, ""}; };
  // Without exceptions, broken JSON gives a discarded value. That is not an object, so the next
  // line refuses it along with arrays and plain values.
  const auto value = nlohmann::json::parse(patch.text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return invalid("润色配置必须包含开关。");
  if (value.empty()) return invalid("润色配置字段或类型非法。");
  for (const auto& [key, member] : value.items()) {
    if ((key != "smartPolishEnabled" && key != "removeTrailingPeriod") || !member.is_boolean()) {
      return invalid("润色配置字段或类型非法。");
    }
  }
  return Ok{};
}

namespace {

// Reading and changing the configuration share this path: the presence of a patch selects POST
// over GET and adds the body. Both get the same kind of answer, so a patch of one switch still
// returns the two.
Outcome<std::string> request_account_client_config(const DictionaryHost& host, const Params& params,
                                                   const records::LoginState& expected_login,
                                                   const std::optional<json::RawJson>& patch) {
  if (patch.has_value()) {
    if (auto valid = validate_polish_patch(*patch); error_of(valid) != nullptr) return *error_of(valid);
  }
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  const auto& captured = std::get<PersonalizationAccount>(account);
  // The caller acts for the login it saw earlier. If the account has changed since, stopping here
  // keeps the settings of another account from being read or overwritten.
  if (!account_matches_login(expected_login, captured)) return account_changed_error();
  return run_request(
      host, params, captured, "/api/v1/config", patch.has_value() ? "POST" : "GET",
      [&](DictionaryRequest& request) {
        // The patch goes in as its original text, which keeps the body valid JSON only because
        // validate_polish_patch has accepted it as an object.
        if (patch.has_value()) request.attach_json("{\"polish\":" + patch->text + "}");
      },
      sender(host, captured, read_account_client_config_response, encode_account_client_config_result));
}

}  // namespace

Outcome<std::string> get_account_polish_config(const DictionaryHost& host, const Params& params,
                                               const records::LoginState& expected_login) {
  return request_account_client_config(host, params, expected_login, std::nullopt);
}

Outcome<std::string> update_account_polish_config(const DictionaryHost& host, const Params& params,
                                                  const records::LoginState& expected_login, const json::RawJson& patch) {
  return request_account_client_config(host, params, expected_login, patch);
}

Outcome<std::string> submit_suggestion_action(const DictionaryHost& host, const Params& params,
                                              const std::string& correction_id, const std::string& action,
                                              const std::vector<std::string>& words) {
  auto account = capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  // The correction id is held to the hot-word id rules, as it too ends up in the path.
  if (auto valid = validate_hot_word_id(correction_id); error_of(valid) != nullptr) return *error_of(valid);
  // An action that is not UTF-8 becomes empty, matches neither word below and is refused.
  const std::string trimmed(text::is_valid_utf8(action) ? text::trim_white_space(action) : std::string_view{});
  // ACCEPTED needs 1 to 20 words, none of them invalid; REJECTED must come with none. Case counts:
  // " ACCEPTED " passes after trimming, "accepted" does not.
  const bool fits = (trimmed == "ACCEPTED" && !words.empty() && words.size() <= 20 && !has_invalid_suggestion_word(words)) ||
                    (trimmed == "REJECTED" && words.empty());
  if (!fits) return config_invalid_error("热词推荐处理结果无效。");
  const auto& captured = std::get<PersonalizationAccount>(account);
  const std::string body = "{\"action\":" + json::to_text(trimmed) + ",\"words\":" + json::to_text(words) + "}";
  return run_request(
      host, params, captured, "/api/v1/personalization/corrections/" + correction_id + "/suggestion-action", "POST",
      [&](DictionaryRequest& request) { request.attach_json(body); },
      [&](DictionaryRequest& request) -> Outcome<std::string> {
        // Not built with sender, whose readers insist on data: this answer needs only a good
        // status and code 0, and the call writes the cookies back itself.
        auto sent = parse_personalization_response(request, host, captured);
        if (const auto* error = error_of(sent)) return *error;
        return std::string("null");
      });
}

}  // namespace velmora::hot_words
