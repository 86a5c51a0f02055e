#pragma once

// A probe thread's UI Automation for the tests: the scripted provider the
// test owns, opened and closed as the COM scope would be.

#include <memory>

#include "travik/input_target_probe.h"
#include "worker/automation.h"

namespace travik::testing {

class ScriptedScope final : public AutomationScope {
 public:
  explicit ScriptedScope(mirelle::Automation* automation) : automation_(automation) {}
  mirelle::Automation* automation() override { return automation_; }

 private:
  mirelle::Automation* automation_;
};

}  // namespace travik::testing
