// Per-runtime quotas: a named count that a reservation holds until it is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qev_core::runtime {

// Forward-declared because the friend declarations inside QuotaTable name
// std::optional<QuotaReservation> before the class is defined.
class QuotaReservation;

// Holds, per quota name, the total amount that live reservations currently hold.
class QuotaTable {
 public:
  std::uint64_t used(const std::string& name) const;

 private:
  // Lets a reservation reach used_ directly when it gives its amount back.
  friend class QuotaReservation;
  // The acquire function is the one outside path that raises a count in used_.
  friend std::optional<QuotaReservation> quota_try_acquire(const std::shared_ptr<QuotaTable>&, const std::string&,
                                                           std::uint64_t, std::uint64_t);
  std::map<std::string, std::uint64_t> used_;
};

// Gives its amount back when dropped.
class QuotaReservation {
 public:
  QuotaReservation(QuotaReservation&& o) noexcept;
  QuotaReservation& operator=(QuotaReservation&& o) noexcept;
  QuotaReservation(const QuotaReservation&) = delete;
  QuotaReservation& operator=(const QuotaReservation&) = delete;
  ~QuotaReservation();
  std::uint64_t amount() const { return amount_; }

 private:
  friend std::optional<QuotaReservation> quota_try_acquire(const std::shared_ptr<QuotaTable>&, const std::string&,
                                                           std::uint64_t, std::uint64_t);
  // Private, so only quota_try_acquire can create a reservation that holds part of a count.
  QuotaReservation(std::weak_ptr<QuotaTable> table, std::string name, std::uint64_t amount);
  void give_back();
  // A weak_ptr, so a reservation does not keep its table alive.
  std::weak_ptr<QuotaTable> table_;
  std::string name_;
  std::uint64_t amount_ = 0;
};

// Nothing when `amount` more would pass `limit`.
std::optional<QuotaReservation> quota_try_acquire(const std::shared_ptr<QuotaTable>& table, const std::string& name,
                                                  std::uint64_t amount, std::uint64_t limit);

}  // namespace qev_core::runtime
