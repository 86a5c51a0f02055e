#pragma once

// A process-wide set of keys of work that runs at most once at a time (a
// recovery upload per account and utterance, a retry per account and
// record). Acquiring a held key is refused at once, never waited for; the
// guard gives its key back when it goes, on every way out of the work.
// A set whose insertion failed half way is unusable for the rest of the
// process: nothing in it can be trusted any more.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace velmora::recordings {

class InProgressKeys {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : set_(other.set_), key_(std::move(other.key_)) { other.set_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class InProgressKeys;
    Guard(InProgressKeys* set, std::string key) : set_(set), key_(std::move(key)) {}
    InProgressKeys* set_;
    std::string key_;
  };

  enum class Refusal : std::uint8_t { invalid = 0, held, unusable };

  std::variant<Guard, Refusal> acquire(std::string key);

 private:
  void release(const std::string& key);

  std::mutex mutex_;
  std::set<std::string> keys_;
  bool unusable_ = false;
};

}  // namespace velmora::recordings
