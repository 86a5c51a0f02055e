/*
 * Checks a feedback form and posts it together with the address of a freshly uploaded diagnostic
 * log. Validation yields trimmed texts and image views that point into the submission, so that
 * submission must stay alive until the pictures are written out. submit_feedback runs in a fixed
 * order: form checks, configuration, log export, log upload, then the feedback request, whose
 * comments carry the address the upload returned. Each step returns its own error and ends the
 * run, so bad input costs no network traffic.
 */
#include "feedback/feedback.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json/record.h"
#include "common/text.h"
#include "core/build_info.h"
#include "core/log.h"
#include "diagnostics/diagnostics.h"
#include "env/env.h"
#include "env/url.h"
#include "feedback/log_upload.h"
#include "store/local_store_access.h"

namespace velmora::json {

template <>
struct Record<feedback::FeedbackImageAttachment> {
  using I = feedback::FeedbackImageAttachment;
  static constexpr std::string_view name = "FeedbackImageAttachment";
  static constexpr auto fields =
      std::make_tuple(required("name", &I::name), required("mimeType", &I::mime_type),
                      required("dataBase64", &I::data_base64), required("sizeBytes", &I::size_bytes));
};

// The helper picked for a key settles what a missing one means: "comments" must be there, while
// "contact" and "images" may be left out.
template <>
struct Record<feedback::FeedbackSubmission> {
  using S = feedback::FeedbackSubmission;
  static constexpr std::string_view name = "FeedbackSubmission";
  static constexpr auto fields = std::make_tuple(required("comments", &S::comments),
                                                 absent_omitted("contact", &S::contact),
                                                 defaulted("images", &S::images));
};

}  // namespace velmora::json

namespace velmora::feedback {

VELMORA_JSON_RECORD(FeedbackImageAttachment)
VELMORA_JSON_RECORD(FeedbackSubmission)

namespace {

constexpr std::string_view log_target = "velmora_lib::feedback";
constexpr std::uint64_t max_image_bytes = 5'242'879;
// A cheap bound tested before any decoding. The largest accepted image, 5,242,879 bytes, takes
// 1,747,627 groups of four, or 6,990,508 characters, so this cap refuses no image that the byte
// limit admits.
constexpr std::size_t max_base64_characters = 6'990'514;

// Makes a file name fit for an error message: "a/b\c.png" is shown as "abc.png". The blank test
// comes last, because a name made only of separators is empty by then and needs the stock label.
std::string display_name(const std::string& name) {
  std::string kept;
  for (char c : name) {
    if (c != '/' && c != '\\') kept += c;
  }
  std::string shown = text::drop_controls_and_limit(kept, 120);
  if (text::is_blank(shown)) return "反馈图片";
  return shown;
}

bool accepted_mime_type(const std::string& type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/webp" || type == "image/gif";
}

// Form checks fail with invalid_argument, failures of the feedback request with unavailable, so a
// caller can tell them apart by code.
Error refused(std::string message) { return Error{ErrorCode::invalid_argument, std::move(message)}; }

}  // namespace

void ImageDataUrl::append_to(std::string& out) const {
  out.append("data:").append(mime_type).append(";base64,").append(base64);
}

std::string ImageDataUrl::text() const {
  std::string out;
  // size() adds 13 for "data:" (5) and ";base64," (8), so the appends fit the reservation.
  out.reserve(size());
  append_to(out);
  return out;
}

// Tests run from cheap to costly: media type, then the two length limits, then the Base64 reading.
// The result holds views into `image`, which must outlive it.
Result<ImageDataUrl> validate_feedback_image(const FeedbackImageAttachment& image) {
  if (!accepted_mime_type(image.mime_type))
    return refused("图片“" + display_name(image.name) + "”格式不受支持，仅支持 JPG、PNG、WebP 或 GIF。");
  if (image.size_bytes > max_image_bytes || image.data_base64.size() > max_base64_characters)
    return refused("单张图片需小于 5 MB。");
  const auto size = base64::strict_decoded_size(image.data_base64);
  if (!size.has_value()) return refused("图片内容无效，请重新选择。");
  // The declared size has to equal the decoded one: "QUJD" stands for 3 bytes, so size_bytes 3
  // passes and 4 is refused. An empty image is refused even when it declares 0.
  if (*size == 0 || *size > max_image_bytes || *size != image.size_bytes)
    return refused("图片大小校验失败，请重新选择。");
  // The strict reading admits one spelling per byte string, so the checked
  // text is already the canonical encoding of its bytes: re-encoding them
  // would give it back.
  return ImageDataUrl{image.mime_type, image.data_base64};
}

// Stops at the first failed check, so the form shows one message at a time. Texts are trimmed
// before they are counted; surrounding white space does not use up the limit.
Result<ValidatedFeedback> validate_feedback_submission(const FeedbackSubmission& submission) {
  ValidatedFeedback validated;
  validated.comments = std::string(text::trim_white_space(submission.comments));
  if (validated.comments.empty()) return refused("请填写问题描述。");
  if (text::count_scalars(validated.comments) > 400) return refused("问题描述请控制在 400 字以内。");
  if (submission.contact.has_value()) {
    std::string contact(text::trim_white_space(*submission.contact));
    if (text::count_scalars(contact) > 120) return refused("联系方式请控制在 120 字以内。");
    // A contact of white space alone stays unset, the same as one that was not given.
    if (!contact.empty()) validated.contact = std::move(contact);
  }
  // Counted before the loop, so a submission with too many images is refused without decoding one.
  if (submission.images.size() > 3) return refused("最多上传 3 张图片。");
  for (const auto& image : submission.images) {
    auto data_url = validate_feedback_image(image);
    if (!data_url.has_value()) return data_url.error();
    validated.image_data_urls.push_back(std::move(data_url).value());
  }
  return validated;
}

Result<std::string> submit_feedback(state::App& app, state::AppState& app_state, const FeedbackSubmission& payload) {
  auto validated = validate_feedback_submission(payload);
  if (!validated.has_value()) return validated.error();
  auto values = env::load_app_env(env::EnvSources::of_process(app.paths().resource));
  if (!values.has_value()) return values.error();
  auto base_url = env::resolve_feedback_base_url(values.value());
  if (!base_url.has_value()) return base_url.error();

  const state::HttpClient http = app_state.general_http();
  // The id leaves the lambda as a string of its own, so nothing refers to the store afterwards.
  // With no local store or no user id, "userid" is sent empty.
  const std::string user_id = app_state.with_store([](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    return local != nullptr ? local->data.login.user_id.value_or("") : std::string();
  });

  core::log_info(log_target, "feedback submission requested with diagnostic log");
  auto exported = diagnostics::export_diagnostic_log(app.paths().app_log, core::kAppVersion);
  if (!exported.has_value()) return exported.error();
  // Must precede the form below, which puts the returned address into "comments".
  auto address = upload_client_log(http, exported.value(), core::kAppVersion, log_upload_settings(app));
  if (!address.has_value()) return address.error();

  // Written straight into the JSON array: the four accepted media types and
  // the Base64 alphabet need no escaping, and the images are not copied twice more.
  std::size_t pictures_size = 2;
  // Three extra per image: two quotes and a comma; the starting 2 is for the brackets. Data URLs
  // of 30 and 40 characters reserve 2 + 33 + 43 = 78, one more than the 77 written, as the first
  // has no comma.
  for (const auto& data_url : validated.value().image_data_urls) pictures_size += data_url.size() + 3;
  std::string pictures;
  pictures.reserve(pictures_size);
  pictures += '[';
  for (const auto& data_url : validated.value().image_data_urls) {
    // A length above 1 means an image already follows the bracket. Without images the field is
    // "[]".
    if (pictures.size() > 1) pictures += ',';
    pictures += '"';
    data_url.append_to(pictures);
    pictures += '"';
  }
  pictures += ']';
  const std::vector<std::pair<std::string, std::string>> form = {
      {"product", "velmora"},
      {"client", "pc"},
      {"appVersion", std::string(core::kAppVersion)},
      {"comments", "[OrvaneVelmora] " + validated.value().comments + " " + address.value()},
      {"pictureDataUrls", std::move(pictures)},
      {"contact", validated.value().contact.value_or("")},
      {"label", "联系我们"},
      {"userid", user_id},
  };
  state::HttpRequest request;
  request.method = "POST";
  request.url = base_url.value() + "/feedback/add";
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  // The encoding matters for the pictures: a bare "+" from the Base64 text would be read back as a
  // space, so it goes out as "%2B".
  request.body = url::serialize_form_pairs(form);
  auto exchange = http.start(request);
  if (!exchange.has_value()) return Error{ErrorCode::unavailable, "反馈提交失败：" + exchange.error().message};
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return Error{ErrorCode::unavailable, "反馈提交失败：" + head.error().message};
  auto body = exchange.value()->read_body();
  if (!body.has_value()) return Error{ErrorCode::unavailable, "无法读取反馈服务响应：" + body.error().message};
  nlohmann::json answer;
  try {
    // Parsed before the status is looked at, so an HTML page sent with status 502 is reported as
    // an unreadable answer, not by its number.
    answer = nlohmann::json::parse(body.value());
  } catch (const nlohmann::json::exception& failure) {
    return Error{ErrorCode::unavailable, std::string("无法读取反馈服务响应：") + failure.what()};
  }
  const long status = head.value().status;
  if (status < 200 || status > 299)
    return Error{ErrorCode::unavailable, "反馈提交失败（HTTP " + std::to_string(status) + "）。"};
  // Stays null when the answer is no object or has no "code"; json_whole_number then gives
  // nothing, which differs from 0.
  const nlohmann::json* code = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("code");
    if (found != answer.end()) code = &*found;
  }
  // Only an explicit zero counts as accepted: 0 or "0" passes, while a missing code, null, false
  // or 0.0 is a refusal.
  if (json_whole_number(code) != std::optional<std::int64_t>(0))
    return Error{ErrorCode::unavailable, service_message_or(answer, "反馈服务未接受本次提交。")};
  core::log_info(log_target, "feedback submission completed with diagnostic log");

  std::string result;
  json::Writer writer(result);
  writer.begin_object();
  writer.key("analysisUrl");
  writer.string(address.value());
  writer.key("logAttached");
  // Constant, since a failed export or upload has already returned.
  writer.boolean(true);
  writer.end_object();
  return result;
}

}  // namespace velmora::feedback
