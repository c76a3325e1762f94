// The distinct blocking reasons that the columnar scorers of a call have met, each kept once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/uninitialised_array.hpp"

namespace engine::columnar {

// A remembered row names its reasons by number instead of holding their texts: the row's slot
// is then four or five cache lines read for a lookup instead of seven or eight, and the same
// memory holds twice the rows. Reasons are few beside rows (a reason's text carries a score to
// two or three digits). Once the table is half full or its bytes are used up, a new reason is
// not kept, and neither is a row with that reason: it is computed every time.
//
// Shared by the scorers' threads. A kept reason is never moved or changed, and is published
// (its slot written, with release) only once its number names its text; so finding a reason
// takes no lock, and only keeping a new one does. A thread that reads a number from a
// remembered row reads its text after the row's own publication (SeqlockSlot), which came
// after the reason's.
class ReasonTexts {
public:
    static constexpr std::uint16_t kNotKept = 0xFFFF;

    // Sized for scorers expected to meet about `rows` rows.
    explicit ReasonTexts(std::size_t rows);

    // The number of `reason`, kept now if it was not; kNotKept when it can't be.
    [[nodiscard]] std::uint16_t keep(std::string_view reason) noexcept;

    [[nodiscard]] std::string_view text(std::uint16_t number) const noexcept {
        return kept_[number];
    }

    // Whether a new reason of a typical length would no longer be kept.
    [[nodiscard]] bool full() const;

private:
    static constexpr std::size_t kLeastSlots = 64;
    static constexpr std::size_t kMostSlots = std::size_t{1} << 15;  // numbers stay below kNotKept
    static constexpr std::size_t kTypicalBytes = 128;                // room kept for each reason

    [[nodiscard]] static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> 32; }
    [[nodiscard]] bool names(std::uint64_t slot, std::string_view reason,
                             std::uint64_t hash) const noexcept;
    [[nodiscard]] std::optional<std::uint16_t> find(std::string_view reason,
                                                    std::uint64_t hash) const noexcept;

    std::size_t mask_;
    // A reason's hash (high half) and its number + 1; 0 while free. Never more than half
    // used, so that a search always ends at a free slot.
    std::vector<std::atomic<std::uint64_t>> slots_;
    std::vector<std::string_view> kept_;  // by number, into bytes_; each written once
    std::size_t capacity_;
    UninitialisedArray<char> bytes_;  // never moved: kept_ views it
    mutable std::mutex keeping_;      // held to keep a new reason
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

}  // namespace engine::columnar
