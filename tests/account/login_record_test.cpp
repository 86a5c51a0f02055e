// The login record's account key and forms, on the cases that decide which
// account's data a login reaches.

#include <gtest/gtest.h>

#include "store/store_accounts.h"

namespace velmora::store {
namespace {

// Checks how a stored login state is turned into an account key, compared, and written to and read
// from JSON. The tests start from a record that is only marked signed in and set single fields, so
// a difference in the result comes from those fields. Absent and blank values are kept apart
// throughout.
records::LoginState signed_in() {
  records::LoginState login;
  login.logged_in = true;
  return login;
}

TEST(LoginRecord, AccountKeyTakesThePresentIdentityInOrder) {
  const std::string empty_md5 = "account-d41d8cd98f00b204e9800998ecf8427e";
  records::LoginState blank_user = signed_in();
  blank_user.user_id = "   ";
  blank_user.account = "acc";
  EXPECT_EQ(account_key(blank_user), empty_md5);  // present but blank still decides

  // The pci text wins over pc and the time, and the field's name is not part of the key: "p" gives
  // the same key from either field.
  records::LoginState by_pci = signed_in();
  by_pci.pci = "p";
  by_pci.pc = "q";
  by_pci.logged_in_at = "t";
  records::LoginState by_pc = signed_in();
  by_pc.pc = "p";
  EXPECT_EQ(account_key(by_pci), account_key(by_pc));  // the same text, whichever field held it
  records::LoginState by_time = signed_in();
  by_time.logged_in_at = "t";
  EXPECT_NE(account_key(by_time), account_key(by_pc));

  records::LoginState upper = signed_in();
  upper.user_id = "ABC";
  records::LoginState lower = signed_in();
  lower.user_id = "abc";
  EXPECT_NE(account_key(upper), account_key(lower));

  records::LoginState out = blank_user;
  // Being signed out is decided before any identity field is looked at.
  out.logged_in = false;
  EXPECT_EQ(account_key(out), "guest");
}

TEST(LoginRecord, EqualityAndForms) {
  records::LoginState a = signed_in();
  records::LoginState b = a;
  b.nickname = "";
  EXPECT_FALSE(a == b);  // absent is not empty
  b = a;
  b.logged_in_at = "x";
  EXPECT_FALSE(a == b);
  EXPECT_EQ(write_login_state_json(records::LoginState{}), R"({"loggedIn":false})");
  // The array form is positional with exactly ten places, so an eleventh is refused, not dropped.
  EXPECT_EQ(records::deserialize_login_state("[false,null,null,null,null,null,null,null,null,null]").value(), records::LoginState{});
  auto eleven = records::deserialize_login_state("[false,null,null,null,null,null,null,null,null,null,null]");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().message.find("fewer elements in array"), std::string::npos);
  b.user_id = "u";
  b.pci = "secret";
  EXPECT_EQ(records::deserialize_login_state(write_login_state_json(b)).value(), b);
}

}  // namespace
}  // namespace velmora::store
