// A trade's input problems: a field given a value the reading leaves absent (unreadable), and
// a key that nearly spells a field name (a near miss, never read). A strict screener blocks a
// trade with any of them; a screener that requires fields names the ones the trade was read
// without. The texts here are those of the results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/explain.hpp"

namespace engine {

// What kind of value a field was given, for the text of an unreadable field.
enum class ValueKind : std::uint8_t {
    kBoolean,
    kInteger,
    kIntegerBeyond32Bits,
    kFloat,
    kFloatNoInteger,  // no whole number within 32 bits
    kString,
    kStringLoneSurrogate,
    kList,
    kObject,  // a mapping
    kOther,   // named by its type
};

// The words for a kind of value: "a boolean", "an integer", ..., "a value of type NAME" for
// kOther (`type_name` is used only then).
[[nodiscard]] std::string value_kind_words(ValueKind kind, std::string_view type_name = {});

// The kind of an integer value and of a float value, by whether a tier reads it.
[[nodiscard]] ValueKind integer_kind(bool within_32_bits) noexcept;
[[nodiscard]] ValueKind float_kind(double value) noexcept;

// The field whose name a key nearly spells, or nullopt (also for a field name itself). The
// key is folded first (case, and "-" for "_"), then it is a near miss of the first name in
// field order that it equals, is at most one edit from (a character added, dropped or
// changed, or two neighbours swapped, with lengths at most one apart), or starts with no
// fewer than six characters. Characters are code points; the fold is that of lower case.
[[nodiscard]] std::optional<Field> near_miss(std::u32string_view key);
// The same for a key in UTF-8; a byte that starts no valid sequence is one character that
// spells nothing.
[[nodiscard]] std::optional<Field> near_miss_utf8(std::string_view key);

// The optimal string alignment distance of two texts of code points.
[[nodiscard]] std::size_t edits_apart(std::u32string_view a, std::u32string_view b);

// The blocking reasons of input problems; the parenthesised part varies, so that summaries
// rank them by kind.
[[nodiscard]] std::string unreadable_reason(Field field, std::string_view kind_words);
// `key`'s text is written as JSON with every character outside printable ASCII escaped.
[[nodiscard]] std::string near_miss_reason(Field field, std::u32string_view key);
[[nodiscard]] std::string near_miss_reason_utf8(Field field, std::string_view key);
// A required field the trade was read without, in the words of its blocking reason.
[[nodiscard]] std::string required_problem(Field field);

// One trade's input problems as found: its unreadable fields in field order, then its near
// misses in key order, each with its reason.
struct InputProblems {
    FieldMask unreadable = 0;
    bool near_miss = false;
    std::vector<std::string> reasons;

    void add_unreadable(Field field, std::string_view kind_words);
    void add_near_miss(Field field, std::string reason);
    [[nodiscard]] bool any() const noexcept { return !reasons.empty(); }
};

// Whether the engine blocks a trade for its input problems: a strict engine blocks any.
[[nodiscard]] bool blocks_for_problems(const RiskEngine& engine,
                                       const InputProblems& problems) noexcept;

// Whether a result carries its list of input problems at all: under strict, or with
// required fields.
[[nodiscard]] bool lists_input_problems(const RiskEngine& engine) noexcept;

// The trade's list of input problems: the strict ones (under strict), then one per required
// field it was read without (absent or unreadable), in field order.
[[nodiscard]] std::vector<std::string> listed_input_problems(const RiskEngine& engine,
                                                             const InputProblems& problems,
                                                             const TradeView& trade);

// The remedies of a trade blocked for its input problems. An unreadable field is read as
// absent, so withholding it changes no score and the remedies leave it out; the trade passes
// only once it is withheld as well, so each remedy gains the unreadable fields, and those
// whose widened set holds another's are dropped (the assessment stays that of the remedy that
// first gave the set). A near-miss key is no field, and no withheld set removes it: none.
// Sorted as explain() sorts remedies.
[[nodiscard]] std::vector<Remedy> widen_remedies(std::span<const Remedy> remedies,
                                                 const InputProblems& problems);

}  // namespace engine
