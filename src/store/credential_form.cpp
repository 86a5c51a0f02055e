#include "store/credential_form.h"

#include "common/base64.h"

namespace velmora::store {

bool is_protected_credential(std::string_view stored) { return stored.starts_with(protected_credential_mark); }

CredentialForm::CredentialForm(platform::DataProtection& protection, WarningLog warning)
    : protection_(protection), warning_(std::move(warning)) {}

Result<std::string> CredentialForm::conceal(std::string_view plain) const {
  Result<std::string> sealed = protection_.protect(plain);
  if (!sealed.has_value()) {
    return make_error(sealed.error().code, "credential could not be protected: " + sealed.error().message);
  }
  return std::string(protected_credential_mark) + base64::encode(sealed.value());
}

std::optional<std::string> CredentialForm::reveal(std::string_view stored, std::string_view key) const {
  if (!is_protected_credential(stored)) {
    ++plain_values_read_;
    return std::string(stored);
  }
  std::string reason;
  if (std::optional<std::string> sealed = base64::decode(stored.substr(protected_credential_mark.size()));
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
