#pragma once

// The held update offer and the gate that keeps update checks and
// installations apart.
//
// - The offer slot's lock remembers a holder that failed inside (threw): from
//   then on every attempt to take it answers "poisoned lock: another task
//   failed inside" for the rest of the run. It is held only for short steps
//   (empty, store, copy, take, put back), never across a request.
// - The gate has one permit, taken without waiting; a second caller is told
//   at once that it is busy.
// - Offer ids count from 0 at every start, in decimal without leading zeros.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updates/update_request.h"
#include "updates/updater.h"

namespace velmora::updates {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUpdateBusy = "UPDATE_BUSY";
inline constexpr std::string_view kOfferExpired = "UPDATE_OFFER_EXPIRED";
inline constexpr std::string_view kAuthorizationUnavailable = "UPDATE_AUTHORIZATION_UNAVAILABLE";

struct PendingUpdateOffer {
  Update update;
  std::string offer_id;
  bool from_stable_feed = false;
  UpdateCheckEntry entry = UpdateCheckEntry::invalid;
};

class OfferSlot {
 public:
  // Runs `work(std::optional<PendingUpdateOffer>&)` with the lock held; a
  // broken lock answers the poisoned-lock error without running it. A work
  // that throws breaks the lock and the exception goes on.
  template <class Work>
  auto with(Work&& work) -> Result<decltype(work(std::declval<std::optional<PendingUpdateOffer>&>()))> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return make_error(ErrorCode::unavailable, std::string(kPoisonedLock));
    try {
      if constexpr (std::is_void_v<decltype(work(offer_))>) {
        work(offer_);
        return {};
      } else {
        return work(offer_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<PendingUpdateOffer> offer_;
};

class UpdateGate {
 public:
  class Permit {
   public:
    explicit Permit(UpdateGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_ != nullptr) gate_->taken_.store(false);
    }

   private:
    UpdateGate* gate_;
  };

  std::optional<Permit> try_take() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit(this);
  }

 private:
  std::atomic<bool> taken_{false};
};

struct PendingUpdate {
  static constexpr std::string_view kStateName = "velmora_lib::updates::PendingUpdate";

  explicit PendingUpdate(std::optional<std::string> endpoint_url) : endpoint(std::move(endpoint_url)) {}

  const std::optional<std::string> endpoint;  // absent: the updater is not configured
  OfferSlot offer;
  UpdateGate update_gate;
  std::atomic<std::uint64_t> next_offer_id{0};
};

// The held offer's version; nothing when none is held or the lock is broken.
std::optional<std::string> snapshot_pending_update(PendingUpdate& pending);

// Version, target, download address and signature byte for byte; otherwise
// (or without a fresh update) UPDATE_OFFER_EXPIRED.
Result<void> ensure_offer_unchanged(const Update& held, const std::optional<Update>& fresh);

// Moves the held offer out when `offer_id` names it exactly.
Result<PendingUpdateOffer> take_pending_update(OfferSlot& slot, const std::optional<std::string>& offer_id);

}  // namespace velmora::updates
