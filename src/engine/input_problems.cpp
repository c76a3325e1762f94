// A trade's input problems: unreadable fields, near-miss keys, their texts and remedies.
#include "engine/input_problems.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "engine/reading.hpp"

namespace engine {

namespace {

// A key this long that starts a field name is that name cut short ("client_profile").
constexpr std::size_t kShortestCutName = 6;

constexpr std::size_t kLongestName = [] {
    std::size_t longest = 0;
    for (const FieldInfo& info : kFields) longest = std::max(longest, info.name.size());
    return longest;
}();
constexpr std::size_t kShortestName = [] {
    std::size_t shortest = kLongestName;
    for (const FieldInfo& info : kFields) shortest = std::min(shortest, info.name.size());
    return shortest;
}();
static_assert(kShortestCutName + 1 >= kShortestName, "no cut name is shorter than the bound");

// Lower case of one code point where it decides a near miss: every ASCII capital, and the
// two characters outside ASCII whose lower case holds an ASCII letter (the dotted capital I
// gives "i" and a combining dot, the Kelvin sign gives "k"). Any other character outside
// ASCII stays outside it when lowered, so it differs from every letter of a field name
// whichever character it becomes.
void append_folded(std::u32string& out, char32_t c) {
    if (c >= U'A' && c <= U'Z') {
        out += static_cast<char32_t>(c - U'A' + U'a');
    } else if (c == U'-') {
        out += U'_';
    } else if (c == 0x0130) {
        out += U'i';
        out += static_cast<char32_t>(0x0307);
    } else if (c == 0x212A) {
        out += U'k';
    } else {
        out += c;
    }
}

std::u32string ascii_name(std::string_view name) { return {name.begin(), name.end()}; }

const std::array<std::u32string, kFieldCount>& field_names32() {
    static const std::array<std::u32string, kFieldCount> names = [] {
        std::array<std::u32string, kFieldCount> out;
        for (const FieldInfo& info : kFields) {
            out[static_cast<std::size_t>(info.field)] = ascii_name(info.name);
        }
        return out;
    }();
    return names;
}

bool nearly(std::u32string_view folded, std::u32string_view name) {
    if (folded.size() >= kShortestCutName && name.starts_with(folded)) return true;
    const std::size_t longer = std::max(folded.size(), name.size());
    const std::size_t shorter = std::min(folded.size(), name.size());
    return longer - shorter <= 1 && edits_apart(folded, name) <= 1;
}

// The code points of UTF-8 text; a byte that starts no valid sequence is U+FFFD.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1FU;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0FU;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07U;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                valid = false;
            } else {
                c = (c << 6U) | (next & 0x3FU);
            }
        }
        if (valid) {
            const bool overlong =
                (length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF));
            const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
            valid = !overlong && !surrogate;
        }
        if (!valid) {
            out += static_cast<char32_t>(0xFFFD);
            ++i;
            continue;
        }
        out += c;
        i += length;
    }
    return out;
}

void append_hex4(std::string& out, unsigned value) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xFU];
}

// `text` as a JSON string with every character outside printable ASCII escaped: "\n" and the
// like by their short escapes, any other as \uXXXX (a pair of them above U+FFFF).
void append_ascii_json(std::string& out, std::u32string_view text) {
    out += '"';
    for (const char32_t c : text) {
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            const unsigned v = static_cast<unsigned>(c) - 0x10000U;
            append_hex4(out, 0xD800U | (v >> 10U));
            append_hex4(out, 0xDC00U | (v & 0x3FFU));
        } else {
            append_hex4(out, static_cast<unsigned>(c));
        }
    }
    out += '"';
}

std::string_view field_name(Field field) noexcept {
    return kFields[static_cast<std::size_t>(field)].name;
}

}  // namespace

std::string value_kind_words(ValueKind kind, std::string_view type_name) {
    switch (kind) {
        case ValueKind::kBoolean: return "a boolean";
        case ValueKind::kInteger: return "an integer";
        case ValueKind::kIntegerBeyond32Bits: return "an integer out of the 32-bit range";
        case ValueKind::kFloat: return "a float";
        case ValueKind::kFloatNoInteger: return "a float that is no 32-bit integer";
        case ValueKind::kString: return "a string";
        case ValueKind::kStringLoneSurrogate: return "a string with a lone surrogate";
        case ValueKind::kList: return "a list";
        case ValueKind::kObject: return "an object";
        case ValueKind::kOther: break;
    }
    std::string words = "a value of type ";
    words += type_name;
    return words;
}

ValueKind integer_kind(bool within_32_bits) noexcept {
    return within_32_bits ? ValueKind::kInteger : ValueKind::kIntegerBeyond32Bits;
}

ValueKind float_kind(double value) noexcept {
    return read_tier(value) ? ValueKind::kFloat : ValueKind::kFloatNoInteger;
}

std::size_t edits_apart(std::u32string_view a, std::u32string_view b) {
    std::vector<std::size_t> before_previous(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            std::size_t best =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, before_previous[j - 2] + 1);
            }
            current[j] = best;
        }
        std::swap(before_previous, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<Field> near_miss(std::u32string_view key) {
    // Folding never shortens a key; a near miss is at most one longer than its name, and at
    // least one shorter than the shortest name.
    if (key.size() > kLongestName + 1) return std::nullopt;
    const auto& names = field_names32();
    for (const std::u32string& name : names) {
        if (key == name) return std::nullopt;
    }
    std::u32string folded;
    folded.reserve(key.size() + 1);
    for (const char32_t c : key) append_folded(folded, c);
    if (folded.size() + 1 < kShortestName) return std::nullopt;
    for (const FieldInfo& info : kFields) {
        const std::u32string& name = names[static_cast<std::size_t>(info.field)];
        if (folded == name || nearly(folded, name)) return info.field;
    }
    return std::nullopt;
}

std::optional<Field> near_miss_utf8(std::string_view key) { return near_miss(decode_utf8(key)); }

std::string unreadable_reason(Field field, std::string_view kind_words) {
    std::string reason = "Unreadable field ";
    reason += field_name(field);
    reason += " (";
    reason += kind_words;
    reason += ')';
    return reason;
}

std::string near_miss_reason(Field field, std::u32string_view key) {
    std::string reason = "Near miss of field ";
    reason += field_name(field);
    reason += " (key ";
    append_ascii_json(reason, key);
    reason += ')';
    return reason;
}

std::string near_miss_reason_utf8(Field field, std::string_view key) {
    return near_miss_reason(field, decode_utf8(key));
}

std::string required_problem(Field field) {
    std::string text = "Required field absent: ";
    text += field_name(field);
    return text;
}

void InputProblems::add_unreadable(Field field, std::string_view kind_words) {
    reasons.push_back(unreadable_reason(field, kind_words));
    unreadable = static_cast<FieldMask>(unreadable | field_bit(field));
}

void InputProblems::add_near_miss(Field /*field*/, std::string reason) {
    reasons.push_back(std::move(reason));
    near_miss = true;
}

bool blocks_for_problems(const RiskEngine& engine, const InputProblems& problems) noexcept {
    return engine.strict && problems.any();
}

bool lists_input_problems(const RiskEngine& engine) noexcept {
    return engine.strict || engine.required_fields != 0;
}

std::vector<std::string> listed_input_problems(const RiskEngine& engine,
                                               const InputProblems& problems,
                                               const TradeView& trade) {
    std::vector<std::string> listed;
    if (engine.strict) listed = problems.reasons;
    const FieldMask unread = absent_required(trade, engine);
    for (const FieldInfo& info : kFields) {
        if ((unread & field_bit(info.field)) != 0) listed.push_back(required_problem(info.field));
    }
    return listed;
}

std::vector<Remedy> widen_remedies(std::span<const Remedy> remedies,
                                   const InputProblems& problems) {
    std::vector<Remedy> widened;
    if (problems.near_miss) return widened;
    for (const Remedy& remedy : remedies) {
        const auto fields = static_cast<FieldMask>(remedy.withheld | problems.unreadable);
        const bool covered = std::any_of(widened.begin(), widened.end(), [&](const Remedy& kept) {
            return (kept.withheld & fields) == kept.withheld;
        });
        if (covered) continue;
        // Drop the sets this one lies strictly inside.
        std::erase_if(widened, [&](const Remedy& kept) {
            return kept.withheld != fields && (fields & kept.withheld) == fields;
        });
        Remedy added = remedy;
        added.withheld = fields;
        widened.push_back(added);
    }
    // The fewest fields first, then the lowest reconstruction risk, then the fields in order.
    const auto positions = [](FieldMask fields) {
        std::array<int, kFieldCount> out{};
        out.fill(-1);
        std::size_t n = 0;
        for (std::size_t f = 0; f < kFieldCount; ++f) {
            if ((fields >> f & 1U) != 0) out[n++] = static_cast<int>(f);
        }
        return out;
    };
    // No two sets are equal, so the order is total.
    std::sort(widened.begin(), widened.end(), [&](const Remedy& a, const Remedy& b) {
        const int size_a = std::popcount(static_cast<unsigned>(a.withheld));
        const int size_b = std::popcount(static_cast<unsigned>(b.withheld));
        if (size_a != size_b) return size_a < size_b;
        const double risk_a = a.scores.reconstruction_risk_score;
        const double risk_b = b.scores.reconstruction_risk_score;
        if (risk_a != risk_b) return risk_a < risk_b;
        return positions(a.withheld) < positions(b.withheld);
    });
    return widened;
}

}  // namespace engine
