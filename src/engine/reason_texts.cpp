// The distinct blocking reasons of a call's scorers, kept once each.
#include "engine/reason_texts.hpp"

#include <algorithm>
#include <bit>

#include "engine/bytes.hpp"
#include "engine/hash.hpp"

namespace engine::columnar {

ReasonTexts::ReasonTexts(std::size_t rows)
    : mask_(std::bit_ceil(std::clamp<std::size_t>(rows, kLeastSlots, kMostSlots)) - 1),
      slots_(mask_ + 1),
      kept_((mask_ + 1) / 2),
      capacity_((mask_ + 1) / 2 * kTypicalBytes),
      bytes_(capacity_) {}

std::uint16_t ReasonTexts::keep(std::string_view reason) noexcept {
    const std::uint64_t hash = hash_bytes(reason);
    if (const auto number = find(reason, hash)) return *number;
    const std::lock_guard lock(keeping_);
    // Looked for again: another thread may have kept it meanwhile.
    std::size_t at = hash & mask_;
    for (;; at = (at + 1) & mask_) {
        const std::uint64_t slot = slots_[at].load(std::memory_order_relaxed);
        if (slot == 0) break;
        if (names(slot, reason, hash)) return static_cast<std::uint16_t>(slot - 1);
    }
    // A byte is always left over, so that the text's first byte is one of the array's.
    if (2 * (count_ + 1) > mask_ + 1 || reason.size() >= capacity_ - used_) return kNotKept;
    char* text = &bytes_[used_];
    copy_bytes(text, reason.data(), reason.size());
    used_ += reason.size();
    const auto number = static_cast<std::uint16_t>(count_++);
    kept_[number] = std::string_view(text, reason.size());
    slots_[at].store(tag_of(hash) << 32 | (std::uint64_t{number} + 1), std::memory_order_release);
    return number;
}

bool ReasonTexts::full() const {
    const std::lock_guard lock(keeping_);
    return 2 * (count_ + 1) > mask_ + 1 || kTypicalBytes >= capacity_ - used_;
}

bool ReasonTexts::names(std::uint64_t slot, std::string_view reason,
                        std::uint64_t hash) const noexcept {
    return (slot >> 32) == tag_of(hash) && kept_[static_cast<std::uint16_t>(slot - 1)] == reason;
}

std::optional<std::uint16_t> ReasonTexts::find(std::string_view reason,
                                               std::uint64_t hash) const noexcept {
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const std::uint64_t slot = slots_[at].load(std::memory_order_acquire);
        if (slot == 0) return std::nullopt;
        if (names(slot, reason, hash)) return static_cast<std::uint16_t>(slot - 1);
    }
}

}  // namespace engine::columnar
