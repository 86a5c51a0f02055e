/*
 * Ties the sign-in state to its JSON form through one table, which the text reader, the key lookup
 * and the text writer share.
 */
#include "records/login_state.h"

#include "common/json/record.h"

namespace velmora::json {

template <>
struct Record<records::LoginState> {
  using L = records::LoginState;
  static constexpr std::string_view name = "LoginState";
  // Equal to the number of entries in the table below, so an array must carry them all; raise it
  // together with the table if that rule is to hold.
  static constexpr std::size_t min_elements = 10;
  // The concealed() mark belongs to the single entry, so it must stay with pci, pc and tp when
  // entries are moved or renamed.
  static constexpr auto fields = std::make_tuple(
      required("loggedIn", &L::logged_in), absent_omitted("method", &L::method),
      absent_omitted("account", &L::account), absent_omitted("userId", &L::user_id),
      absent_omitted("nickname", &L::nickname), absent_omitted("avatar", &L::avatar),
      absent_omitted("pci", &L::pci).concealed(), absent_omitted("pc", &L::pc).concealed(),
      absent_omitted("tp", &L::tp).concealed(), absent_omitted("loggedInAt", &L::logged_in_at));
};

}  // namespace velmora::json

namespace velmora::records {

VELMORA_JSON_RECORD(LoginState)

Result<LoginState> deserialize_login_state(std::string_view text) { return json::from_text<LoginState>(text); }

std::size_t login_state_field(std::string_view key) { return json::field_number<LoginState>(key); }

std::string write_login_state_json(const LoginState& login) { return json::to_text(login); }

}  // namespace velmora::records
