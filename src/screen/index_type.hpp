// The PopulationIndex heap type of trade_anonymity._screen.
#pragma once

#include <cstdint>

#include "engine/population.hpp"
#include "python/ref.hpp"

namespace screen {

struct IndexObject {
    PyObject_HEAD
    engine::PopulationIndex index;
    // Screenings that read the index without the interpreter lock; the index refuses to
    // change while there are any. Only touched under the interpreter lock.
    std::uint64_t readers;
    // How many times the index has changed: what a screener remembers of earlier calls
    // holds for the index only as it was then. Only touched under the interpreter lock.
    std::uint64_t changes;
};

// The class object, made once at module initialisation.
PyObject* index_type();
[[nodiscard]] bool is_index(PyObject* obj) noexcept;

// The index ready to be read: every group's l-diversity computed. Under the interpreter lock.
const engine::PopulationIndex& prepared_index(IndexObject* obj);

// Holds the index for a read that releases the interpreter lock: taken and dropped under the
// lock, after prepared_index; while held, add and merge raise instead of changing it.
class ReadGuard {
public:
    explicit ReadGuard(IndexObject* obj) noexcept : obj_(obj) { ++obj_->readers; }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { --obj_->readers; }

private:
    IndexObject* obj_;
};

void intern_index_strings();

}  // namespace screen
