#include "store/credential_form.h"

#include <openssl/evp.h>

namespace velmora::store {

namespace {

std::string base64_encode(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Strict: whole groups of four, padding only at the end.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

}  // namespace

bool is_protected_credential(std::string_view stored) { return stored.starts_with(protected_credential_mark); }

CredentialForm::CredentialForm(platform::DataProtection& protection, WarningLog warning)
    : protection_(protection), warning_(std::move(warning)) {}

Result<std::string> CredentialForm::conceal(std::string_view plain) const {
  Result<std::string> sealed = protection_.protect(plain);
  if (!sealed.has_value()) {
    return make_error(sealed.error().code, "credential could not be protected: " + sealed.error().message);
  }
  return std::string(protected_credential_mark) + base64_encode(sealed.value());
}

std::optional<std::string> CredentialForm::reveal(std::string_view stored, std::string_view key) const {
  if (!is_protected_credential(stored)) {
    ++plain_values_read_;
    return std::string(stored);
  }
  std::string reason;
  if (std::optional<std::string> sealed = base64_decode(stored.substr(protected_credential_mark.size()));
      !sealed.has_value()) {
    reason = "the protected text is damaged";
  } else if (Result<std::string> plain = protection_.unprotect(*sealed); plain.has_value()) {
    return std::move(plain).value();
  } else {
    reason = plain.error().message;
  }
  ++unreadable_values_;
  if (warning_) {
    warning_("[store][credentials] stored credential cannot be unprotected, treated as absent: field=" +
             std::string(key) + " reason=" + reason);
  }
  return std::nullopt;
}

}  // namespace velmora::store
