// Abstracted trade record: field texts, combination keys and the two JSON renderings.
#include <charconv>
#include <cstring>
#include <utility>

#include "engine/bytes.hpp"
#include "engine/engine.hpp"

namespace engine {

namespace {

// The text of a field as a view; integers are rendered into `scratch`.
std::optional<std::string_view> field_view(const TradeView& trade, Field field,
                                           std::optional<IntText>& scratch) noexcept {
    if (const auto* text = trade.text_slot(field)) return *text;
    const auto& value = *trade.int_slot(field);
    if (!value) return std::nullopt;
    scratch.emplace(*value);
    return scratch->view();
}

// The longest text of a 32-bit integer, "-2147483648".
inline constexpr std::size_t kLongestInt = 11;

// JSON output sinks: one counts bytes so that the text can be built in a buffer of its final
// size, the other appends.
struct CountingSink {
    std::size_t size = 0;
    void put(char) noexcept { ++size; }
    void put(std::string_view s) noexcept { size += s.size(); }
};

constexpr bool needs_escape(unsigned char byte) noexcept {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// The position of the first byte at or after `from` that needs escaping, or text.size().
// Eight bytes at a time: for a word w, (w - 0x01..01 * n) & ~w & 0x80..80 is non-zero exactly
// when some byte of w is below n (n <= 0x80), and a byte equal to c is a zero byte of w ^ c.
// A flagged word is then searched byte by byte, so the result is always exact.
std::size_t next_to_escape(std::string_view text, std::size_t from) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t flagged = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                      ((backslash - kOnes) & ~backslash);
        if ((flagged & kHighs) != 0) break;
    }
    for (; i < text.size(); ++i) {
        if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
    }
    return text.size();
}

template <class Sink>
void put_escaped(Sink& sink, std::string_view text) {
    sink.put('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = next_to_escape(text, 0); i < text.size();
         i = next_to_escape(text, i + 1)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        sink.put(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
            case '"': sink.put(std::string_view("\\\"")); break;
            case '\\': sink.put(std::string_view("\\\\")); break;
            case 0x08: sink.put(std::string_view("\\b")); break;
            case 0x09: sink.put(std::string_view("\\t")); break;
            case 0x0A: sink.put(std::string_view("\\n")); break;
            case 0x0C: sink.put(std::string_view("\\f")); break;
            case 0x0D: sink.put(std::string_view("\\r")); break;
            default: {
                const char escape[6] = {
                    '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
                sink.put(std::string_view(escape, sizeof escape));
            }
        }
    }
    sink.put(text.substr(run));
    sink.put('"');
}

// The text before each member's value, from the "{" or "," to the colon (and space), built
// at compile time so that each member starts with one copy.
struct MemberPrefix {
    std::array<char, 32> text{};
    std::size_t size = 0;

    constexpr void add(std::string_view part) {
        for (const char c : part) text[size++] = c;  // out of range would not compile
    }
    [[nodiscard]] constexpr std::string_view view() const { return {text.data(), size}; }
};

constexpr std::array<MemberPrefix, kFieldCount> member_prefixes(bool pretty) {
    std::array<MemberPrefix, kFieldCount> prefixes{};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        MemberPrefix& prefix = prefixes[i];
        prefix.add(i == 0 ? "{" : ",");
        if (pretty) prefix.add("\n  ");
        prefix.add("\"");
        prefix.add(kFields[i].name);  // field names need no escaping
        prefix.add(pretty ? "\": " : "\":");
    }
    return prefixes;
}

inline constexpr auto kCompactPrefixes = member_prefixes(false);
inline constexpr auto kPrettyPrefixes = member_prefixes(true);

template <class Sink>
void write_json(Sink& sink, const TradeView& trade, bool pretty) {
    const auto& prefixes = pretty ? kPrettyPrefixes : kCompactPrefixes;
    for (const FieldInfo& info : kFields) {
        sink.put(prefixes[static_cast<std::size_t>(info.field)].view());
        if (info.kind == FieldKind::kText) {
            const auto& text = *trade.text_slot(info.field);
            if (text) {
                put_escaped(sink, *text);
            } else {
                sink.put(std::string_view("null"));
            }
        } else {
            const auto& value = *trade.int_slot(info.field);
            if (value) {
                sink.put(IntText(*value).view());
            } else {
                sink.put(std::string_view("null"));
            }
        }
    }
    sink.put(pretty ? std::string_view("\n}") : std::string_view("}"));
}

// Writes into memory already sized by a CountingSink pass.
struct PointerSink {
    char* p;
    void put(char c) noexcept { *p++ = c; }
    void put(std::string_view s) noexcept {
        copy_bytes(p, s.data(), s.size());
        p += s.size();
    }
};

// Appends the rendering in two passes, counting then writing, so that `out` grows once to
// its final size.
void append_json(std::string& out, const TradeView& trade, bool pretty) {
    CountingSink counter;
    write_json(counter, trade, pretty);
    const std::size_t start = out.size();
    out.resize(start + counter.size);
    PointerSink sink{out.data() + start};
    write_json(sink, trade, pretty);
}

// The escape flags of a word: the high bit of each byte that needs escaping (and possibly of
// bytes above one that does), so that the word is clear exactly when no byte of it needs one.
constexpr std::uint64_t escape_flags(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           kHighs;
}

// Copies a text's `n` bytes to `to`, checking the words it loads as it copies them; true when
// no byte needs escaping, and the copy is then the text's JSON form between its quotes.
// Words overlap where the text ends, as in copy_bytes, so that no byte past it is read. Texts
// of one column differ in length from row to row: up to 32 bytes a text takes one of a few
// fixed sequences of loads, not a loop whose end is mispredicted.
inline bool copy_plain(char* to, const char* from, std::size_t n) noexcept {
    const auto copy_word = [&](std::size_t at) {
        const auto w = load_word<std::uint64_t>(from + at);
        std::memcpy(to + at, &w, sizeof w);
        return escape_flags(w);
    };
    if (n > 16) {
        if (n > 32) {
            std::uint64_t flags = 0;
            for (std::size_t i = 0; i + 8 < n; i += 8) flags |= copy_word(i);
            return (flags | copy_word(n - 8)) == 0;
        }
        return (copy_word(0) | copy_word(8) | copy_word(n - 16) | copy_word(n - 8)) == 0;
    }
    if (n >= 8) return (copy_word(0) | copy_word(n - 8)) == 0;
    if (n >= 4) {
        const auto a = load_word<std::uint32_t>(from);
        const auto b = load_word<std::uint32_t>(from + n - 4);
        std::memcpy(to, &a, sizeof a);
        std::memcpy(to + n - 4, &b, sizeof b);
        return escape_flags(a | static_cast<std::uint64_t>(b) << 32) == 0;
    }
    if (n == 0) return true;
    // The first, middle and last bytes are every byte of a text of one to three.
    const char a = from[0];
    const char b = from[n / 2];
    const char c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
    return !needs_escape(static_cast<unsigned char>(a)) &&
           !needs_escape(static_cast<unsigned char>(b)) &&
           !needs_escape(static_cast<unsigned char>(c));
}

// The compact form written in one pass into memory of compact_json_bound() bytes: each member's
// prefix is a copy of known length, and a text is copied as it is checked, rewritten with its
// escapes only when it has a byte that needs one.
template <std::size_t I>
[[gnu::always_inline]] inline char* write_compact_member(char* p, const TradeView& trade) noexcept {
    constexpr FieldInfo kInfo = kFields[I];
    constexpr std::string_view kPrefix = kCompactPrefixes[I].view();
    copy_bytes(p, kPrefix.data(), kPrefix.size());
    p += kPrefix.size();
    constexpr std::string_view kNull = "null";
    if constexpr (kInfo.kind == FieldKind::kText) {
        const std::optional<std::string_view>& text = *trade.text_slot(kInfo.field);
        if (!text) {
            std::memcpy(p, kNull.data(), kNull.size());
            return p + kNull.size();
        }
        *p = '"';
        if (copy_plain(p + 1, text->data(), text->size())) {
            p += 1 + text->size();
            *p = '"';
            return p + 1;
        }
        PointerSink sink{p};
        put_escaped(sink, *text);
        return sink.p;
    } else {
        const std::optional<std::int32_t>& value = *trade.int_slot(kInfo.field);
        if (!value) {
            std::memcpy(p, kNull.data(), kNull.size());
            return p + kNull.size();
        }
        if (*value >= 0 && *value < 10) {
            *p = static_cast<char>('0' + *value);
            return p + 1;
        }
        return std::to_chars(p, p + kLongestInt, *value).ptr;
    }
}

template <std::size_t... I>
char* write_compact_members(char* p, const TradeView& trade, std::index_sequence<I...>) noexcept {
    ((p = write_compact_member<I>(p, trade)), ...);
    *p = '}';
    return p + 1;
}

// Gathers short pieces in a fixed buffer and passes long ones straight to the output sink.
inline constexpr std::size_t kStreamBuffer = 512;

class BufferedSink {
public:
    explicit BufferedSink(TextSink& out) noexcept : out_(out) {}
    BufferedSink(const BufferedSink&) = delete;
    BufferedSink& operator=(const BufferedSink&) = delete;
    ~BufferedSink() = default;

    void put(char c) {
        if (len_ == buf_.size()) flush();
        buf_[len_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > buf_.size() - len_) {
            flush();
            if (s.size() >= buf_.size()) {
                out_.write(s);
                return;
            }
        }
        copy_bytes(buf_.data() + len_, s.data(), s.size());
        len_ += s.size();
    }
    void flush() {
        if (len_ == 0) return;
        out_.write({buf_.data(), len_});
        len_ = 0;
    }

private:
    TextSink& out_;
    std::array<char, kStreamBuffer> buf_;  // only the first len_ bytes are ever read
    std::size_t len_ = 0;
};

}  // namespace

IntText::IntText(std::int64_t value) noexcept {
    const auto result = std::to_chars(buf_.data(), buf_.data() + buf_.size(), value);
    len_ = static_cast<std::size_t>(result.ptr - buf_.data());
}

std::optional<std::string> field_text(const TradeView& trade, std::string_view name) {
    for (const FieldInfo& info : kFields) {
        if (info.name != name) continue;
        std::optional<IntText> scratch;
        const auto view = field_view(trade, info.field, scratch);
        if (!view) return std::nullopt;
        return std::string(*view);
    }
    return std::nullopt;
}

std::string combination_key(const TradeView& trade, std::span<const Field> fields) {
    std::string key;
    append_combination_key(key, trade, fields);
    return key;
}

void append_combination_key(std::string& out, const TradeView& trade, std::span<const Field> fields,
                            FieldMask withheld) {
    // Sized once, then written in place: keys are built for every entry of a population.
    std::size_t size = out.size() + fields.size();  // separators, and room for one more
    for (const Field field : fields) {
        if (const auto* text = trade.text_slot(field)) {
            if (*text) size += (*text)->size();
        } else {
            size += 11;  // the longest 32-bit integer text
        }
    }
    const std::size_t start = out.size();
    out.resize(size);
    char* p = out.data() + start;
    bool first = true;
    for (const Field field : fields) {
        if (!first) *p++ = '|';
        first = false;
        if ((withheld & field_bit(field)) != 0) continue;
        if (const auto* text = trade.text_slot(field)) {
            if (*text) {
                copy_bytes(p, (*text)->data(), (*text)->size());
                p += (*text)->size();
            }
        } else if (const auto& value = *trade.int_slot(field)) {
            if (*value >= 0 && *value < 10) {
                *p++ = static_cast<char>('0' + *value);
            } else {
                p = std::to_chars(p, out.data() + out.size(), *value).ptr;
            }
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string quasi_identifier_key(const TradeView& trade) {
    return combination_key(trade, kQuasiIdentifierFields);
}

std::string grouping_key(const TradeView& trade) { return combination_key(trade, kGroupingFields); }

bool combination_key_equals(std::string_view key, const TradeView& trade,
                            std::span<const Field> fields) noexcept {
    // Keys join their parts without escaping, so equality is decided on the joined text:
    // each part must match the key at the position where joining would put it.
    std::size_t pos = 0;
    bool first = true;
    for (const Field field : fields) {
        if (!first) {
            if (pos >= key.size() || key[pos] != '|') return false;
            ++pos;
        }
        first = false;
        std::optional<IntText> scratch;
        const std::string_view part =
            field_view(trade, field, scratch).value_or(std::string_view());
        if (key.size() - pos < part.size() || key.compare(pos, part.size(), part) != 0) {
            return false;
        }
        pos += part.size();
    }
    return pos == key.size();
}

std::size_t compact_json_bound(const TradeView& trade) noexcept {
    constexpr std::size_t kFixed = [] {
        std::size_t size = 1;  // the closing brace
        for (const MemberPrefix& prefix : kCompactPrefixes) size += prefix.size;
        for (const FieldInfo& info : kFields) {
            size += info.kind == FieldKind::kText ? 2 : kLongestInt;  // quotes, or digits
        }
        return size;
    }();
    // At most six bytes for each byte of a text (\u00XX); an absent text, "null", takes no
    // more than the quotes and six bytes. No sum can overflow: each text is a view of memory.
    std::size_t size = kFixed;
    for (const FieldInfo& info : kFields) {
        if (const auto* text = trade.text_slot(info.field)) {
            size += text->has_value() ? 6 * (*text)->size() : 6;
        }
    }
    return size;
}

char* write_compact_json(char* out, const TradeView& trade) noexcept {
    return write_compact_members(out, trade, std::make_index_sequence<kFieldCount>{});
}

void stream_compact_json(const TradeView& trade, TextSink& out) {
    BufferedSink sink(out);
    write_json(sink, trade, false);
    sink.flush();
}

std::size_t pretty_json_size(const TradeView& trade) noexcept {
    CountingSink sink;
    write_json(sink, trade, true);
    return sink.size;
}

void append_pretty_json(std::string& out, const TradeView& trade) { append_json(out, trade, true); }

std::string compact_json(const TradeView& trade) {
    std::string out(compact_json_bound(trade), '\0');
    out.resize(static_cast<std::size_t>(write_compact_json(out.data(), trade) - out.data()));
    return out;
}

std::string pretty_json(const TradeView& trade) {
    std::string out;
    append_pretty_json(out, trade);
    return out;
}

}  // namespace engine
