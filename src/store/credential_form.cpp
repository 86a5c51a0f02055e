/*
 * Seals credentials on their way to the store file and opens them on the way back. reveal records
 * the file text of every value it reads, and conceal falls back on that record when sealing is
 * refused, so reading must come before writing for the fallback to work. A mutex guards the record
 * and the warning flag, and the counters are atomic.
 */
#include "store/credential_form.h"

#include "common/base64.h"

namespace velmora::store {

bool is_protected_credential(std::string_view stored) { return stored.starts_with(protected_credential_mark); }

// Keeps only a reference to the protection, which must outlive this object.
CredentialForm::CredentialForm(platform::DataProtection& protection, WarningLog warning)
    : protection_(protection), warning_(std::move(warning)) {}

Result<std::string> CredentialForm::conceal(std::string_view plain) const {
  Result<std::string> sealed = protection_.protect(plain);
  if (sealed.has_value()) {
    std::lock_guard lock(mutex_);
    // A success rearms the warning, so a later refusal is logged again.
    refusal_logged_ = false;
    return std::string(protected_credential_mark) + base64::encode(sealed.value());
  }
  std::optional<std::string> kept;
  bool log_now = false;
  {
    // The lock covers just the lookup and the flag; the warning callback runs after it is
    // released.
    std::lock_guard lock(mutex_);
    if (auto found = as_read_.find(plain); found != as_read_.end()) kept = found->second;
    log_now = !refusal_logged_;
    refusal_logged_ = true;
  }
  if (log_now && warning_) {
    warning_("[store][credentials] data protection refused; credentials read from the settings file are written back "
             "as they were read and a new one is not saved until protection works: reason=" +
             sealed.error().message);
  }
  if (kept.has_value()) return std::move(*kept);
  return make_error(sealed.error().code, "credential could not be protected: " + sealed.error().message);
}

void CredentialForm::remember_as_read(std::string_view plain, std::string_view stored) const {
  std::lock_guard lock(mutex_);
  as_read_.insert_or_assign(std::string(plain), std::string(stored));
}

std::optional<std::string> CredentialForm::reveal(std::string_view stored, std::string_view key) const {
  if (!is_protected_credential(stored)) {
    ++plain_values_read_;
    // An unmarked value is its own file text, so a refused seal writes it back unchanged.
    remember_as_read(stored, stored);
    return std::string(stored);
  }
  std::string reason;
  if (std::optional<std::string> sealed = base64::decode(stored.substr(protected_credential_mark.size()));
      !sealed.has_value()) {
    reason = "the protected text is damaged";
  } else if (Result<std::string> plain = protection_.unprotect(*sealed); plain.has_value()) {
    remember_as_read(plain.value(), stored);
    return std::move(plain).value();
  } else {
    reason = plain.error().message;
  }
  // Both damaged Base64 and a refused unprotect arrive here, differing only in the reason logged.
  ++unreadable_values_;
  if (warning_) {
    warning_("[store][credentials] stored credential cannot be unprotected, treated as absent: field=" +
             std::string(key) + " reason=" + reason);
  }
  return std::nullopt;
}

}  // namespace velmora::store
