/*
 * Passes dictionary, polish configuration and correction requests to the functions that carry them
 * out, away from the calling thread. Each command packs its arguments into a closure;
 * run_dictionary queues it on the services lane, gives it a host and turns its outcome into the
 * reply. The commands therefore return before their answer exists, and share one form of success
 * and error.
 */
#include "app/hot_word_commands.h"

#include "app/personalization_wiring.h"
#include "hot_words/hot_word_commands.h"
#include "personalization/correction_upload.h"
#include "realtime/login_session.h"

namespace velmora::app {
namespace {

// Runs `work` (host) on the services lane (it waits on the dictionary
// service) and settles the reply with its JSON result or the error object.
template <class Work>
void run_dictionary(CommandCall& call, Work work) {
  // Tested before anything is queued: without a login session the request ends here through
  // not_built.
  if (call.app->try_state<realtime::LoginSession>() == nullptr) {
    not_built(call);
    return;
  }
  state::App* app = call.app;
  // `call` is only a reference and may be gone when the task runs, so the task takes the reply and
  // the work by value. The app is held as a plain pointer and must outlive the queued work.
  app->runtime().spawn_network(core::NetworkLane::services, [app, reply = call.reply, work = std::move(work)]() mutable {
    // The host is made inside the task, when the work starts, not when the command was called.
    const auto outcome = work(app_dictionary_host(*app));
    // The outcome holds either an error or a text. std::get would throw on the wrong one, so the
    // error is ruled out first.
    if (const auto* error = hot_words::error_of(outcome)) {
      reply.reject(hot_words::serialize_hot_word_command_error(*error));
    } else {
      reply.resolve(std::get<std::string>(outcome));
    }
  });
}

}  // namespace

void list_hot_words_command(CommandCall& call, SignedParams params, std::uint64_t page, std::uint64_t limit,
                            std::optional<std::string> keyword) {
  // Captured by copy, here and in the commands below, because the parameters end with this
  // function while the closure still waits. An absent keyword stays absent and is not turned into
  // an empty text.
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::list_hot_words(host, params, page, limit, keyword);
  });
}

void create_hot_word_command(CommandCall& call, SignedParams params, std::string word) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) { return hot_words::create_hot_word(host, params, word); });
}

void create_hot_words_command(CommandCall& call, SignedParams params, std::vector<hot_words::HotWordUpload> items) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) { return hot_words::create_hot_words(host, params, items); });
}

void update_hot_word_command(CommandCall& call, SignedParams params, std::string hot_word_id, std::string word) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::update_hot_word(host, params, hot_word_id, word);
  });
}

void delete_hot_word_command(CommandCall& call, SignedParams params, std::string hot_word_id) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::delete_hot_word(host, params, hot_word_id);
  });
}

void batch_delete_hot_words_command(CommandCall& call, SignedParams params, std::vector<std::string> ids) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::batch_delete_hot_words(host, params, ids);
  });
}

void import_hot_words_command(CommandCall& call, SignedParams params, std::string file_name,
                              std::vector<std::uint8_t> bytes) {
  // The capture copies the whole file content once; from there run_dictionary moves the closure
  // along without copying the bytes again.
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::import_hot_words(host, params, file_name, bytes);
  });
}

void get_account_polish_config_command(CommandCall& call, SignedParams params, records::LoginState expected_login) {
  // The expected login travels beside the signed parameters, and no comparison is made here.
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::get_account_polish_config(host, params, expected_login);
  });
}

void update_account_polish_config_command(CommandCall& call, SignedParams params, records::LoginState expected_login,
                                          json::RawJson patch) {
  // The patch is handed on as raw JSON; its content is not examined at this level.
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::update_account_polish_config(host, params, expected_login, patch);
  });
}

void submit_suggestion_action_command(CommandCall& call, SignedParams params, std::string correction_id,
                                      std::string action, std::vector<std::string> words) {
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return hot_words::submit_suggestion_action(host, params, correction_id, action, words);
  });
}

void submit_generation_correction_command(CommandCall& call, SignedParams params,
                                          personalization::GenerationCorrectionPayload payload) {
  // The work comes from another namespace but has to return the same kind of outcome, since
  // run_dictionary reads it with error_of and std::get.
  run_dictionary(call, [=](const hot_words::DictionaryHost& host) {
    return personalization::submit_generation_correction(host, params, payload);
  });
}

}  // namespace velmora::app
