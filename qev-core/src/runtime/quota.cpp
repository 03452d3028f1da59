/*
 * Tracks how much of each named quota is in use and hands out move-only reservations that give
 * their amount back when destroyed or overwritten. A reservation holds its table weakly, so giving
 * back after the table is gone does nothing.
 */
#include "qev-core/src/runtime/quota.h"

#include <algorithm>
#include <utility>

namespace qev_core::runtime {

std::uint64_t QuotaTable::used(const std::string& name) const {
  auto it = used_.find(name);
  return it == used_.end() ? 0 : it->second;
}

QuotaReservation::QuotaReservation(std::weak_ptr<QuotaTable> table, std::string name, std::uint64_t amount)
    : table_(std::move(table)), name_(std::move(name)), amount_(amount) {}

QuotaReservation::QuotaReservation(QuotaReservation&& o) noexcept
    : table_(std::move(o.table_)), name_(std::move(o.name_)), amount_(std::exchange(o.amount_, 0)) {}

QuotaReservation& QuotaReservation::operator=(QuotaReservation&& o) noexcept {
  if (this != &o) {
    give_back();
    table_ = std::move(o.table_);
    name_ = std::move(o.name_);
    amount_ = std::exchange(o.amount_, 0);
  }
  return *this;
}

QuotaReservation::~QuotaReservation() { give_back(); }

void QuotaReservation::give_back() {
  if (amount_ == 0) return;
  if (auto table = table_.lock()) {
    auto it = table->used_.find(name_);
    // Clamped so the count stops at zero and never wraps.
    if (it != table->used_.end()) it->second -= std::min(it->second, amount_);
  }
  amount_ = 0;
}

std::optional<QuotaReservation> quota_try_acquire(const std::shared_ptr<QuotaTable>& table, const std::string& name,
                                                  std::uint64_t amount, std::uint64_t limit) {
  // operator[] adds an entry of 0 for a new name, even when the request then fails.
  std::uint64_t& used = table->used_[name];
  // Written as used > limit - amount so nothing overflows; with limit 100 and amount 30, used 70
  // passes and becomes 100, used 71 fails.
  if (amount > limit || used > limit - amount) return std::nullopt;
  used += amount;
  return QuotaReservation(table, name, amount);
}

}  // namespace qev_core::runtime
