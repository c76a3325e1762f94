// JSON Lines into a population index, through simdjson's validating parser.
#include "engine/json_lines.hpp"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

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
            if (number < std::numeric_limits<std::int32_t>::min() ||
                number > std::numeric_limits<std::int32_t>::max()) {
                return std::nullopt;
            }
            return static_cast<std::int32_t>(number);
        }
        case simdjson::dom::element_type::BOOL: {
            bool flag = false;
            if (value.get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
            return flag ? 1 : 0;
        }
        default: return std::nullopt;  // wider integers, fractions, texts, null, containers
    }
}

// Reads one parsed line into `entry`; false when it is no object.
bool read_entry(simdjson::dom::element root, Entry& entry) {
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return false;
    entry.view = TradeView();
    for (const simdjson::dom::key_value_pair field : object) {
        const int found = field_of(field.key);
        if (found < 0) continue;
        const FieldInfo& info = kFields[static_cast<std::size_t>(found)];
        if (info.kind == FieldKind::kText) {
            std::optional<std::string_view>* slot = entry.view.text_slot(info.field);
            std::string_view text;
            if (field.value.get_string().get(text) == simdjson::SUCCESS) {
                std::string& own = entry.texts[static_cast<std::size_t>(found)];
                own.assign(text);
                *slot = std::string_view(own);
            } else {
                slot->reset();  // the last value given under the key decides
            }
        } else {
            *entry.view.int_slot(info.field) = integer_of(field.value);
        }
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

}  // namespace

JsonLinesRead index_json_lines(std::string_view text, PopulationIndex& index) {
    JsonLinesRead read;
    std::vector<std::size_t>& refused = read.refused;
    // Each thread's parser and buffers are made once and kept: made for every call, their
    // memory would be mapped and unmapped each time, which threads can only do in turn.
    thread_local std::unique_ptr<Reader> kept;
    if (!kept) kept = std::make_unique<Reader>();
    simdjson::dom::parser& parser = kept->parser;
    char* const copy = kept->copy.get();
    std::vector<Entry>& entries = kept->entries;
    std::array<const TradeView*, kBatch> batch{};
    std::size_t pending = 0;
    std::size_t number = 0;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        bool taken = false;
        if (line.size() <= kLongestLine) {
            std::memcpy(copy, line.data(), line.size());
            std::memset(copy + line.size(), 0, simdjson::SIMDJSON_PADDING);
            simdjson::dom::element root;
            if (parser.parse(copy, line.size(), false).get(root) == simdjson::SUCCESS) {
                taken = read_entry(root, entries[pending]);
            }
        }
        if (taken) {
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

}  // namespace engine
