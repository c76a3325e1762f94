// What the fuzz targets share: a check that stops the run with its reason, and the byte form's
// round trip that every target which builds an index asks of it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "engine/population.hpp"

namespace fuzz {

// Stops the run: libFuzzer saves the input that got here as a crash.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void check(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

inline std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An index the engine made must read back, and read back to the same bytes.
inline void check_round_trip(const engine::PopulationIndex& index) {
    const std::string bytes = index.to_bytes();
    try {
        const engine::PopulationIndex read = engine::PopulationIndex::from_bytes(bytes_of(bytes));
        check(read.to_bytes() == bytes, "an index read back writes other bytes");
        check(read.entries() == index.entries() && read.skipped() == index.skipped(),
              "an index read back has other counts");
    } catch (const engine::IndexFormatError& e) {
        fail("the reader refuses what the writer wrote: " + e.message);
    }
}

}  // namespace fuzz
