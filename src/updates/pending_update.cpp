/*
 * Reads, compares and takes the held update offer. Access to the slot goes through its `with`, so
 * a poisoned lock arrives as an error result. A missing offer, another id and a changed update all
 * end in the same expired error.
 */
#include "updates/pending_update.h"

namespace velmora::updates {
namespace {

Error expired() { return make_error(ErrorCode::not_found, std::string(kOfferExpired)); }

}  // namespace

std::optional<std::string> snapshot_pending_update(PendingUpdate& pending) {
  auto version = pending.offer.with([](std::optional<PendingUpdateOffer>& offer) -> std::optional<std::string> {
    if (!offer.has_value()) return std::nullopt;
    return offer->update.version;
  });
  if (!version.has_value()) return std::nullopt;
  return version.value();
}

Result<void> ensure_offer_unchanged(const Update& held, const std::optional<Update>& fresh) {
  if (!fresh.has_value()) return expired();
  // std::string equality compares the length first, then the bytes.
  if (held.version != fresh->version || held.target != fresh->target || held.download_url != fresh->download_url ||
      held.signature != fresh->signature) {
    return expired();
  }
  return {};
}

Result<PendingUpdateOffer> take_pending_update(OfferSlot& slot, const std::optional<std::string>& offer_id) {
  auto taken = slot.with([&offer_id](std::optional<PendingUpdateOffer>& offer) -> std::optional<PendingUpdateOffer> {
    if (!offer.has_value() || !offer_id.has_value() || *offer_id != offer->offer_id) return std::nullopt;
    std::optional<PendingUpdateOffer> moved = std::move(offer);
    // A moved-from optional still counts as holding a value; the reset empties the slot, so a
    // second take with the same id finds nothing.
    offer.reset();
    return moved;
  });
  // The outer result tells whether the lock worked, the inner optional whether the id matched.
  if (!taken.has_value()) return std::move(taken).error();
  if (!taken.value().has_value()) return expired();
  return std::move(*taken.value());
}

}  // namespace velmora::updates
