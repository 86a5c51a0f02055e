// The task-scoped generation: the slot a scope fills on its thread, and
// nested scopes.

#include <gtest/gtest.h>

#include "account/generation_scope.h"
#include "account/session_guard.h"

namespace velmora::account {
namespace {

TEST(GenerationScope, OutsideAScopeReadsTheCurrentGeneration_InsideItsOwn) {
  SessionGuard guard;
  for (int i = 0; i < 5; ++i) guard.advance_login_generation();
  EXPECT_EQ(read_task_scoped_value(guard), 5u);
  {
    GenerationScope scope(4);
    guard.advance_login_generation();
    EXPECT_EQ(read_task_scoped_value(guard), 4u);
    {
      GenerationScope inner(7);
      EXPECT_EQ(read_task_scoped_value(guard), 7u);
    }
    EXPECT_EQ(read_task_scoped_value(guard), 4u);
  }
  EXPECT_EQ(read_task_scoped_value(guard), 6u);
  EXPECT_FALSE(account_request_tls_slot().has_value());
}

}  // namespace
}  // namespace velmora::account
