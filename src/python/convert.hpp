// Python object to engine value: argument conversion kinds and reading trade dictionaries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/types.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace py {

// Argument conversion kinds. Each throws PyErrAlreadySet with the conversion's own error set;
// convert_argument applies the re-wording rule under the parameter's name.
Borrowed to_dict(Borrowed obj);
// The str's UTF-8 bytes, cached inside the object and valid while it lives.
std::string_view to_text(Borrowed obj);
std::optional<std::string_view> to_optional_text(Borrowed obj);
std::int32_t to_int32(Borrowed obj);
double to_double(Borrowed obj);
// Absent for null (omitted) or None; otherwise new references to every element, in order.
std::optional<std::vector<Ref>> to_population(Borrowed obj);

template <class Convert>
auto convert_argument(const char* parameter, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyErrAlreadySet&) {
        reword_conversion_error(parameter);
        throw;
    }
}

// A trade dictionary as read: views of its texts, kept valid by references to the str
// values they point into (a value's __index__ may run code that drops other values from the
// dictionary while it is being read).
struct ReadTrade {
    engine::TradeView view;
    std::array<Ref, engine::kTextFieldCount> texts;
};

// Creates the field-name strings; called once at module initialisation.
void intern_field_names();

// The key objects used to look the nine fields up: by default the interned field names.
// Dictionaries decoded from JSON hold keys that are equal to them but not the same objects,
// and a lookup that finds its key by identity skips comparing the texts. So a population's
// keys are learnt from its first entry and used for every entry: an exact str equal to a field
// name finds exactly what the field name finds.
class FieldKeys {
public:
    FieldKeys() noexcept;
    // Adopts the exact-str keys of `dict` that spell field names. Runs no Python code.
    void learn_from(Borrowed dict) noexcept;
    [[nodiscard]] Borrowed operator[](engine::Field field) const noexcept {
        return keys_[static_cast<std::size_t>(field)];
    }

private:
    std::array<Borrowed, engine::kFieldCount> keys_{};  // the field names or the learnt keys
    std::array<Ref, engine::kFieldCount> learnt_;       // keeps learnt keys alive
};

// How an integer field takes a float. `_core` reads only integers (a float is absent); the
// screening module reads a whole-number float within 32 bits as that integer, by the engine's
// rule (engine/reading.hpp), on every path it has.
enum class Reading : std::uint8_t { kIntegers, kWholeNumbers };

// Reads the nine fields with plain dictionary lookups. Wrong-typed values leave a field
// absent. Returns false, with the error set, when a lookup raises or a value's conversion
// raises an error that may not be discarded (see clear_if_discardable).
[[nodiscard]] bool read_trade(Borrowed dict, Reading reading, ReadTrade& out);
[[nodiscard]] bool read_trade(Borrowed dict, const FieldKeys& keys, Reading reading,
                              ReadTrade& out);
// The same reading in one walk over the dictionary's items instead of nine lookups, for a
// dictionary of a few items whose keys are all exact str, as decoded JSON's are. Any other
// dictionary, or one holding a value that could not be read without running code, allocating
// or raising (a str subclass, a non-ASCII text, an int that is not exact, an object with
// __index__), is read by read_trade.
[[nodiscard]] bool read_trade_walking(Borrowed dict, const FieldKeys& keys, Reading reading,
                                      ReadTrade& out);

}  // namespace py
