/*
 * Stores state objects with their types erased: the header's templates turn a type into a name and
 * a type_index, and the functions here find the entry by name and check the index before the
 * pointer is cast back. Readers share the mutex, while insertion takes it exclusively. Entries are
 * only added, so an object's address stays good after the lock is released. The application handle
 * owns a registry but only borrows its shell, which must be attached before shell() is called.
 */
#include "state/registry.h"

#include <mutex>

#include "core/log.h"

namespace velmora::state {

bool StateRegistry::contains(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return entries_.find(name) != entries_.end();
}

void StateRegistry::insert(std::string_view name, std::type_index type, std::shared_ptr<void> value) {
  {
    std::unique_lock lock(mutex_);
    if (entries_.find(name) == entries_.end()) {
      entries_.emplace(std::string(name), Entry{type, std::move(value)});
      return;
    }
  }
  // Reached only when the name is taken, whatever the type; the inner block has ended, so the
  // process is not stopped with the registry locked.
  core::stop_process("state for type '" + std::string(name) + "' is already managed");
}

// Takes the caller's held lock so that a type mismatch can release it before the stop. The result
// points at the map's own shared_ptr: find_shared copies it under the lock to add an owner, find
// passes on the bare address.
const std::shared_ptr<void>* StateRegistry::locate(std::string_view name, std::type_index type,
                                                   std::shared_lock<std::shared_mutex>& lock) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) return nullptr;
  // Two types claiming one name would hand out the wrong object.
  if (found->second.type != type) {
    lock.unlock();
    core::stop_process("state type name '" + std::string(name) + "' is claimed by two types");
  }
  return &found->second.value;
}

void* StateRegistry::find(std::string_view name, std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto* value = locate(name, type, lock);
  return value == nullptr ? nullptr : value->get();
}

std::shared_ptr<void> StateRegistry::find_shared(std::string_view name, std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto* value = locate(name, type, lock);
  return value == nullptr ? nullptr : *value;
}

void StateRegistry::missing(std::string_view name) {
  core::stop_process("state() called before manage() for " + std::string(name));
}

App::App(core::Runtime& runtime, platform::AppPaths paths, std::vector<std::string> args)
    : runtime_(runtime), paths_(std::move(paths)), args_(std::move(args)) {}

void App::attach_shell(shell::Shell& shell) { shell_ = &shell; }

shell::Shell& App::shell() const {
  if (shell_ == nullptr) core::stop_process("the application handle has no shell yet");
  return *shell_;
}

}  // namespace velmora::state
