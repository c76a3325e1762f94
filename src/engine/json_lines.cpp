// JSON Lines into a population index, through simdjson's validating parser.
#include "engine/json_lines.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/assessment.hpp"
#include "engine/input_problems.hpp"
#include "engine/reading.hpp"

namespace engine {

namespace {

// A line is parsed from a copy followed by the padding the parser reads past its end.
constexpr std::size_t kLongestLine = std::size_t{1} << 16;
// Deeper lines go to the caller, whose parser's limit depends on its recursion limit.
constexpr std::size_t kDeepestNesting = 32;
// Entries counted together, so that the lookups of one overlap with those of the others.
constexpr std::size_t kBatch = 64;

// The field a key spells, or -1.
int field_of(std::string_view key) noexcept {
    for (const FieldInfo& info : kFields) {
        if (info.name == key) return static_cast<int>(info.field);
    }
    return -1;
}

// An entry read from one line; its texts are its own copies, since the parser's strings last
// only until the next line is parsed.
struct Entry {
    TradeView view;
    std::array<std::string, kFieldCount> texts;
};

std::optional<std::int32_t> integer_of(simdjson::dom::element value) noexcept {
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: {
            std::int64_t number = 0;
            if (value.get_int64().get(number) != simdjson::SUCCESS) return std::nullopt;
            return read_tier(number);
        }
        case simdjson::dom::element_type::DOUBLE: {
            // The double json.loads gives for the same text: both round it correctly.
            double number = 0;
            if (value.get_double().get(number) != simdjson::SUCCESS) return std::nullopt;
            return read_tier(number);
        }
        case simdjson::dom::element_type::BOOL: {
            bool flag = false;
            if (value.get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
            return flag ? 1 : 0;
        }
        default: return std::nullopt;  // wider integers, texts, null, containers
    }
}

// What a line gave under each field's key, the last value under a key deciding: bit f of
// `given` for a value other than null, of `unread` for one of those the field cannot take.
struct FieldMarks {
    std::uint32_t given = 0;
    std::uint32_t unread = 0;
};

// Reads one parsed line into `entry`, and passes every key with its value to `on_key`, with
// whether it names a field; false when the line is no object.
template <class OnKey>
bool read_entry(simdjson::dom::element root, Entry& entry, FieldMarks& marks, OnKey&& on_key) {
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return false;
    entry.view = TradeView();
    marks = FieldMarks();
    for (const simdjson::dom::key_value_pair field : object) {
        const int found = field_of(field.key);
        on_key(field.key, field.value, found >= 0);
        if (found < 0) continue;
        const FieldInfo& info = kFields[static_cast<std::size_t>(found)];
        const std::uint32_t bit = std::uint32_t{1} << found;
        bool read = false;
        if (info.kind == FieldKind::kText) {
            std::optional<std::string_view>* slot = entry.view.text_slot(info.field);
            std::string_view text;
            if (field.value.get_string().get(text) == simdjson::SUCCESS) {
                std::string& own = entry.texts[static_cast<std::size_t>(found)];
                own.assign(text);
                *slot = std::string_view(own);
                read = true;
            } else {
                slot->reset();  // the last value given under the key decides
            }
        } else {
            std::optional<std::int32_t>* slot = entry.view.int_slot(info.field);
            *slot = integer_of(field.value);
            read = slot->has_value();
        }
        const bool given = !field.value.is_null();
        marks.given = given ? marks.given | bit : marks.given & ~bit;
        marks.unread = given && !read ? marks.unread | bit : marks.unread & ~bit;
    }
    return true;
}

// A thread's parser, the padded copy of the line it parses and the entries of a batch.
struct Reader {
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> copy =
        std::make_unique<char[]>(kLongestLine + simdjson::SIMDJSON_PADDING);
    std::vector<Entry> entries = std::vector<Entry>(kBatch);

    Reader() {
        if (parser.allocate(kLongestLine, kDeepestNesting) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
    }
};

// This thread's reader. Each thread's parser and buffers are made once and kept: made for
// every call, their memory would be mapped and unmapped each time, which threads can only do
// in turn.
Reader& thread_reader() {
    thread_local std::unique_ptr<Reader> kept;
    if (!kept) kept = std::make_unique<Reader>();
    return *kept;
}

// Parses `line` from the reader's padded copy; false for a line the reader does not take.
// A line that opens with a byte order mark is refused: the strict reader refuses it, and the
// parser would skip the mark and read the rest.
bool parse_line(Reader& reader, std::string_view line, simdjson::dom::element& root) {
    if (line.size() > kLongestLine) return false;
    if (line.starts_with("\xEF\xBB\xBF")) return false;
    std::memcpy(reader.copy.get(), line.data(), line.size());
    std::memset(reader.copy.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
    return reader.parser.parse(reader.copy.get(), line.size(), false).get(root) ==
           simdjson::SUCCESS;
}

}  // namespace

JsonLinesRead index_json_lines(std::string_view text, PopulationIndex& index) {
    JsonLinesRead read;
    std::vector<std::size_t>& refused = read.refused;
    Reader& reader = thread_reader();
    std::vector<Entry>& entries = reader.entries;
    std::array<const TradeView*, kBatch> batch{};
    std::size_t pending = 0;
    std::size_t number = 0;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        bool taken = false;
        simdjson::dom::element root;
        FieldMarks marks;
        if (parse_line(reader, line, root)) {
            taken = read_entry(root, entries[pending], marks,
                               [](std::string_view, simdjson::dom::element, bool) {});
        }
        if (taken) {
            index.field_tally().count(entries[pending].view, marks.given);
            batch[pending] = &entries[pending].view;
            if (++pending == kBatch) {
                index.add(std::span<const TradeView* const>(batch.data(), pending));
                pending = 0;
            }
        } else {
            refused.push_back(number);
        }
        ++number;
        if (end == text.size()) break;
        start = end + 1;
    }
    index.add(std::span<const TradeView* const>(batch.data(), pending));
    read.lines = number;
    return read;
}

namespace {

// Distinct keys that name no field, at most, in a text screened here.
constexpr std::size_t kMostOtherKeys = 64;

// Keys looked up by their view, without a copy.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};
// Each key that names no field, with its blocking reason when it is a near miss of a field
// name and the engine is strict.
using OtherKeys =
    std::unordered_map<std::string, std::optional<std::string>, KeyHash, std::equal_to<>>;

// True when `text` goes between quotes as it is (JSON would escape none of its bytes) and
// keeps its line free of "null", which the writer takes for a value it writes another way.
bool plain_text(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return text.find("null") == std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    out += text;
    out += '"';
}

void append_integer(std::string& out, std::int64_t value) { out += IntText(value).view(); }

// A text of printable ASCII in quotes, '"' and '\\' escaped as every JSON writer escapes them;
// false for any other text, or one holding "null" (see plain_text).
bool append_escaped(std::string& out, std::string_view text) {
    if (text.find("null") != std::string_view::npos) return false;
    out += '"';
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return true;
}

// A score as the writer writes a float: the shortest digits that read back, positionally,
// with ".0" for a whole number; false for one it writes with an exponent (or not at all).
bool append_score(std::string& out, double value) {
    if (value != 0.0 && !(std::fabs(value) >= 1e-5 && std::fabs(value) < 1e15)) return false;
    const NumberText text = shortest_text(value);
    out += text.view();
    if (text.view().find('.') == std::string_view::npos) out += ".0";
    return true;
}

// The id of a trade as the writer writes it; false for a value it would write another way.
bool append_id(std::string& out, simdjson::dom::element value) {
    switch (value.type()) {
        case simdjson::dom::element_type::STRING: {
            std::string_view text;
            if (value.get_string().get(text) != simdjson::SUCCESS || !plain_text(text)) {
                return false;
            }
            append_quoted(out, text);
            return true;
        }
        case simdjson::dom::element_type::INT64: {
            std::int64_t number = 0;
            if (value.get_int64().get(number) != simdjson::SUCCESS) return false;
            append_integer(out, number);
            return true;
        }
        case simdjson::dom::element_type::BOOL: {
            bool flag = false;
            if (value.get_bool().get(flag) != simdjson::SUCCESS) return false;
            out += flag ? "true" : "false";
            return true;
        }
        default: return false;  // null, wider integers, fractions, containers
    }
}

// Counts of values in the order each first came.
template <class Value, class Map>
void count_in_order(std::vector<std::pair<Value, std::size_t>>& counts, Map& at,
                    const Value& value) {
    const auto [place, added] = at.try_emplace(value, counts.size());
    if (added) counts.emplace_back(value, 0);
    ++counts[place->second].second;
}

// Each assessment column's key as written after the value before it: `,"name":`, made from
// the engine's table when compiled.
struct JsonKey {
    static constexpr std::size_t kCapacity = 64;
    std::array<char, kCapacity> bytes{};
    std::size_t size = 0;
    [[nodiscard]] constexpr std::string_view view() const noexcept { return {bytes.data(), size}; }
};

constexpr std::array<JsonKey, kAssessmentColumnCount> make_assessment_json_keys() {
    std::array<JsonKey, kAssessmentColumnCount> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        JsonKey& key = keys[i];
        const auto add = [&key](char c) { key.bytes[key.size++] = c; };
        add(',');
        add('"');
        for (const char c : kAssessmentColumns[i].name) add(c);
        add('"');
        add(':');
    }
    return keys;
}

constexpr bool plain_names() {
    for (const AssessmentColumnInfo& column : kAssessmentColumns) {
        if (column.name.size() + 4 > JsonKey::kCapacity) return false;
        for (const char c : column.name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
        }
    }
    return true;
}
static_assert(plain_names(), "assessment column names go between quotes as they are");

constexpr std::array<JsonKey, kAssessmentColumnCount> kAssessmentJsonKeys =
    make_assessment_json_keys();

// Appends the assessment of a trade read from a line; false where the writer would write it
// another way.
// A strict engine's reasons for the trade's near-miss keys (`strict_reasons`) block it, after
// the verdict's own.
bool append_assessment(std::string& out, const TradeView& trade, const LineScreening& how,
                       std::span<const std::string> strict_reasons, std::string& scratch,
                       RiskVerdict& verdict) {
    const RiskEngine& engine = *how.engine;
    // A trade missing a required field is blocked, and the command names the field among
    // its input problems: its text is left to the command.
    if (absent_required(trade, engine) != 0) return false;
    std::optional<PopulationCounts> counts;
    Fingerprint fingerprint{};
    if (how.index != nullptr) {
        // The fingerprint is taken while the memory of the lookup is fetched.
        const CountsQuery query = how.index->begin_counts(trade, scratch);
        fingerprint = trade_fingerprint(trade);
        counts = how.index->end_counts(query, scratch);
    } else {
        fingerprint = trade_fingerprint(trade);
    }
    const RiskScores scores = compute_risk_scores(trade, counts);
    verdict = decide_verdict(scores, engine);
    if (!strict_reasons.empty()) verdict.can_send = false;
    out += R"(,"assessment":{)";
    using C = AssessmentColumn;
    for (std::size_t i = 0; i < kAssessmentColumns.size(); ++i) {
        const std::string_view key = kAssessmentJsonKeys[i].view();
        out += i == 0 ? key.substr(1) : key;
        switch (kAssessmentColumns[i].column) {
            case C::kUuid:
                append_quoted(out, std::string_view(fingerprint.data(), fingerprint.size()));
                break;
            case C::kAssessmentVersion: append_quoted(out, engine.assessment_version); break;
            case C::kAssessedAt: append_quoted(out, current_timestamp().view()); break;
            case C::kKAnonymityScore: append_integer(out, scores.k_anonymity_score); break;
            case C::kLDiversityScore:
                if (!append_score(out, scores.l_diversity_score)) return false;
                break;
            case C::kTClosenessScore:
                if (!append_score(out, scores.t_closeness_score)) return false;
                break;
            case C::kRarityIndex:
                if (!append_score(out, scores.rarity_index)) return false;
                break;
            case C::kUniquenessScore:
                if (!append_score(out, scores.uniqueness_score)) return false;
                break;
            case C::kReconstructionRiskScore:
                if (!append_score(out, scores.reconstruction_risk_score)) return false;
                break;
            case C::kOverallRiskLevel: append_quoted(out, risk_level_name(verdict.level)); break;
            case C::kCanSendToLlm: out += verdict.can_send ? "true" : "false"; break;
            case C::kBlockingReasons: {
                out += '[';
                const auto reasons = verdict.blocking_reasons();
                for (std::size_t r = 0; r < reasons.size(); ++r) {
                    if (!plain_text(reasons[r].view())) return false;
                    if (r > 0) out += ',';
                    append_quoted(out, reasons[r].view());
                }
                for (std::size_t r = 0; r < strict_reasons.size(); ++r) {
                    if (r > 0 || !reasons.empty()) out += ',';
                    if (!append_escaped(out, strict_reasons[r])) return false;
                }
                out += ']';
                break;
            }
        }
    }
    out += '}';
    return true;
}

}  // namespace

std::optional<ScreenedLines> screen_json_lines(std::string_view text, std::size_t first_line,
                                               const LineScreening& how) {
    if (!plain_text(how.engine->assessment_version)) return std::nullopt;
    ScreenedLines screened;
    screened.lines.reserve(text.size() * 2 + 1024);
    Reader& reader = thread_reader();
    Entry& entry = reader.entries.front();
    std::string scratch;
    std::unordered_map<RiskLevel, std::size_t> level_at;
    std::unordered_map<std::string, std::size_t> reason_at;
    std::unordered_map<std::uint32_t, std::size_t> given_at;
    OtherKeys other_keys;
    const bool strict = how.engine->strict;
    std::vector<std::string_view> line_keys;  // the line's other keys, each once, in order
    std::vector<std::string> strict_reasons;
    RiskVerdict verdict;
    std::size_t number = first_line;
    for (std::size_t start = 0;; ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        simdjson::dom::element root;
        if (!parse_line(reader, text.substr(start, end - start), root)) return std::nullopt;
        FieldMarks marks;
        std::optional<simdjson::dom::element> id;
        bool too_many_keys = false;
        line_keys.clear();
        strict_reasons.clear();
        const bool object =
            read_entry(root, entry, marks,
                       [&](std::string_view key, simdjson::dom::element value, bool names_field) {
                           if (key == how.id_field)
                               id = value;  // the last value under the key decides
                           if (names_field) return;
                           auto known = other_keys.find(key);
                           if (known == other_keys.end()) {
                               too_many_keys = too_many_keys || other_keys.size() == kMostOtherKeys;
                               if (too_many_keys) return;
                               std::optional<std::string> reason;
                               if (strict) {
                                   if (const auto field = near_miss_utf8(key)) {
                                       reason = near_miss_reason_utf8(*field, key);
                                   }
                               }
                               known = other_keys.emplace(key, std::move(reason)).first;
                               screened.other_keys.emplace_back(key);
                           }
                           // A key given twice keeps its first place, as in a dictionary.
                           if (known->second && std::find(line_keys.begin(), line_keys.end(),
                                                          key) == line_keys.end()) {
                               line_keys.push_back(known->first);
                               strict_reasons.push_back(*known->second);
                           }
                       });
        if (!object || marks.unread != 0 || too_many_keys) return std::nullopt;
        std::string& out = screened.lines;
        out += R"({"line":)";
        append_integer(out, static_cast<std::int64_t>(number));
        if (id) {
            out += R"(,"id":)";
            if (!append_id(out, *id)) return std::nullopt;
        }
        if (!append_assessment(out, entry.view, how, strict_reasons, scratch, verdict)) {
            return std::nullopt;
        }
        if (how.input_problems) {
            out += R"(,"input_problems":[)";
            for (std::size_t r = 0; r < strict_reasons.size(); ++r) {
                if (r > 0) out += ',';
                if (!append_escaped(out, strict_reasons[r])) return std::nullopt;
            }
            out += ']';
        }
        out += "}\n";
        ++screened.trades;
        if (verdict.can_send) ++screened.sendable;
        count_in_order(screened.levels, level_at, verdict.level);
        for (const BlockingReason& reason : verdict.blocking_reasons()) {
            count_in_order(screened.reasons, reason_at, std::string(reason.view()));
        }
        for (const std::string& reason : strict_reasons) {
            count_in_order(screened.reasons, reason_at, reason);
        }
        count_in_order(screened.given, given_at, marks.given);
        if (end == text.size()) break;
        start = end + 1;
    }
    return screened;
}

}  // namespace engine
