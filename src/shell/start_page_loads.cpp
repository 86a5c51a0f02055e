/*
 * Runs or holds the page load of each window by a stage that moves only forward, from before_first
 * to over. add either runs a load at once or queues it in held_; with an early page in play, the
 * later of first_done and release_held runs the queue. Stage changes come before the loads they
 * allow, because a load may call back into this object.
 */
#include "shell/start_page_loads.h"

#include <algorithm>
#include <utility>

namespace velmora::shell {

namespace {

template <typename List>
bool take(List& list, const std::string& label, typename List::value_type& taken) {
  // The match is moved out and erased first, so the caller runs the load with the list already
  // consistent.
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& pending) { return pending.label == label; });
  if (found == list.end()) return false;
  taken = std::move(*found);
  list.erase(found);
  return true;
}

}  // namespace

// A load may add or show another window from inside it: the list is taken
// out before any of it runs.
void StartPageLoads::load_all(std::vector<Pending>& pending) {
  auto loading = std::move(pending);
  pending.clear();
  for (auto& page : loading) {
    if (page.load) page.load();
  }
}

StartPageLoads::Taken StartPageLoads::add(const std::string& label, bool early, Load load) {
  switch (stage_) {
    case Stage::before_first:
      // Set before the load runs: a window added from inside it must count as a later one.
      stage_ = Stage::first_loading;
      if (load) load();
      return Taken::first;
    case Stage::first_loading:
    case Stage::awaiting_release:
      if (!early) {
        held_.push_back({label, std::move(load)});
        return Taken::held;
      }
      if (stage_ == Stage::first_loading) any_early_ = true;
      break;
    case Stage::over:
      break;
  }
  if (load) load();
  return Taken::now;
}

bool StartPageLoads::first_done() {
  if (stage_ != Stage::first_loading) return false;
  // With no early page there is nothing to wait for: the rest follow at once.
  const bool hold = any_early_ && !released_;
  stage_ = hold ? Stage::awaiting_release : Stage::over;
  if (!hold) load_all(held_);
  return hold;
}

void StartPageLoads::release_held() {
  switch (stage_) {
    case Stage::before_first:
      // Released before any page came: even the first one added then returns now.
      stage_ = Stage::over;
      return;
    case Stage::first_loading:
      released_ = true;
      return;
    case Stage::awaiting_release:
      stage_ = Stage::over;
      load_all(held_);
      return;
    case Stage::over:
      return;
  }
}

void StartPageLoads::shown(const std::string& label) {
  Pending page;
  if (!take(held_, label, page)) return;
  if (page.load) page.load();
}

void StartPageLoads::forget(const std::string& label) {
  Pending page;
  // Duplicates of a label all go, while shown takes one.
  while (take(held_, label, page)) {
  }
}

}  // namespace velmora::shell
