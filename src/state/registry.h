#pragma once

// The registered state objects of the program and the application handle
// through which every command, handler, thread and task reaches them.
//
// Contract:
// - One object per type, registered once and never removed or replaced, so a
//   reference handed out stays valid until the process ends.
// - Each registered type names itself with the program's full type name:
//     static constexpr std::string_view kStateName = "velmora_lib::state::AppState";
//   or, for a type that cannot carry it, through a StateName specialisation
//   seen wherever the type is registered or asked for. The name is what
//   messages show, and what callers that do not know the type (the command
//   table, for a neighbour's state) look it up by.
// - manage() of a type already registered, and state() of one not registered
//   yet, are programming faults: both stop the process with a message naming
//   the type. try_state() is the form for callers that can answer otherwise.
// - All members may be used from any thread.

#include <concepts>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/runtime.h"
#include "platform/known_folders.h"
#include "shell/shell.h"

namespace velmora::state {

template <typename T>
struct StateName {};

template <typename T>
  requires requires {
    { T::kStateName } -> std::convertible_to<std::string_view>;
  }
struct StateName<T> {
  static constexpr std::string_view value = T::kStateName;
};

template <typename T>
concept NamedState = requires {
  { StateName<T>::value } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  template <NamedState T>
  T& manage(std::shared_ptr<T> value) {
    T& held = *value;
    insert(StateName<T>::value, std::type_index(typeid(T)), std::move(value));
    return held;
  }

  template <NamedState T>
  T* try_state() const {
    return static_cast<T*>(find(StateName<T>::value, std::type_index(typeid(T))));
  }

  template <NamedState T>
  T& state() const {
    T* found = try_state<T>();
    if (found == nullptr) missing(StateName<T>::value);
    return *found;
  }

  // The object with a share of its ownership, for work that must keep it
  // alive for as long as it runs; null when T is not registered.
  template <NamedState T>
  std::shared_ptr<T> shared_state() const {
    return std::static_pointer_cast<T>(find_shared(StateName<T>::value, std::type_index(typeid(T))));
  }

  bool contains(std::string_view name) const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  void insert(std::string_view name, std::type_index type, std::shared_ptr<void> value);
  void* find(std::string_view name, std::type_index type) const;
  std::shared_ptr<void> find_shared(std::string_view name, std::type_index type) const;
  const std::shared_ptr<void>* locate(std::string_view name, std::type_index type,
                                      std::shared_lock<std::shared_mutex>& lock) const;
  [[noreturn]] static void missing(std::string_view name);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The application handle. The shell is attached once it exists (the single
// instance is claimed before it is built); everything else is there from the
// start.
class App {
 public:
  App(core::Runtime& runtime, platform::AppPaths paths, std::vector<std::string> args);

  void attach_shell(shell::Shell& shell);
  // Stops the process when no shell is attached yet.
  shell::Shell& shell() const;
  bool has_shell() const { return shell_ != nullptr; }

  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  core::Runtime& runtime() const { return runtime_; }
  const platform::AppPaths& paths() const { return paths_; }
  // The process's command line, the program path first.
  const std::vector<std::string>& args() const { return args_; }

  template <NamedState T>
  T& manage(std::shared_ptr<T> value) {
    return states_.manage(std::move(value));
  }
  template <NamedState T>
  T* try_state() const {
    return states_.try_state<T>();
  }
  template <NamedState T>
  T& state() const {
    return states_.state<T>();
  }
  template <NamedState T>
  std::shared_ptr<T> shared_state() const {
    return states_.shared_state<T>();
  }

 private:
  core::Runtime& runtime_;
  platform::AppPaths paths_;
  std::vector<std::string> args_;
  shell::Shell* shell_ = nullptr;
  StateRegistry states_;
};

}  // namespace velmora::state
