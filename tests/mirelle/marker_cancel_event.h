#pragma once

// The insertion's cancel event as the tests' workers see it: its name for the
// worker, and setting it leaves a file (holding the name) that the worker
// waits for.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "mirelle/insertion.h"

namespace velmora::mirelle::testing {

class MarkerCancelEvent final : public CancelEvent {
 public:
  explicit MarkerCancelEvent(std::filesystem::path marker)
      : name_(new_cancel_event_name()), marker_(std::move(marker)) {}
  const std::string& name() const override { return name_; }
  Result<void> set() override {
    std::ofstream(marker_) << name_;
    return {};
  }

 private:
  std::string name_;
  std::filesystem::path marker_;
};

}  // namespace velmora::mirelle::testing
