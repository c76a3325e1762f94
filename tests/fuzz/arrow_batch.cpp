// The Arrow batch reader: a record batch built from the input (its columns' names and types,
// lengths, offsets, null counts, validity bitmaps, string offsets and views, dictionaries and
// buffer counts, each honest or lying as the input chooses) is refused with InvalidArrow or
// read; a batch read gives, row by row, what nanoarrow's own getters read from the same
// buffers. Every buffer is its own allocation of exactly its size, so that a read past one is
// a sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/columnar.hpp"
#include "fuzz.hpp"

namespace {

using engine::Field;
using engine::FieldKind;
using engine::TradeView;
using engine::columnar::InvalidArrow;
using engine::columnar::TradeBatch;
using engine::columnar::TradeColumns;

// Whether a declared length and offset are ones whose buffers the harness makes.
bool small(std::int64_t length, std::int64_t offset) {
    return length >= 0 && offset >= 0 && length <= 64 && offset <= 64;
}

void no_release(ArrowSchema* schema) { schema->release = nullptr; }
void no_release(ArrowArray* array) { array->release = nullptr; }

enum class Kind : std::uint8_t {
    kString,
    kLargeString,
    kStringView,
    kInt8,
    kUInt8,
    kInt16,
    kUInt16,
    kInt32,
    kUInt32,
    kInt64,
    kUInt64,
    kBool,
    kDouble,  // a type no field reads
    kDictionary,
    kRawFormat,  // a format string taken from the input
    kMaxValue = kRawFormat,
};
constexpr std::array<const char*, 13> kFormats{"u", "U", "vu", "c", "C", "s", "S",
                                               "i", "I", "l",  "L", "b", "g"};
constexpr std::array<int, 13> kWidths{0, 0, 0, 1, 1, 2, 2, 4, 4, 8, 8, 0, 8};

// Everything the structures point to, alive until the input is done.
class Arena {
public:
    unsigned char* block(std::size_t size) {
        blocks_.emplace_back(new unsigned char[size]);
        return blocks_.back().get();
    }
    const char* text(std::string text) { return texts_.emplace_back(std::move(text)).c_str(); }
    ArrowSchema* schema() { return &schemas_.emplace_back(); }
    ArrowArray* array() { return &arrays_.emplace_back(); }
    ArrowSchema** schemas(std::size_t size) { return schema_lists_.emplace_back(size).data(); }
    ArrowArray** arrays(std::size_t size) { return array_lists_.emplace_back(size).data(); }
    const void** buffers(std::size_t size) { return buffer_lists_.emplace_back(size).data(); }

private:
    std::deque<std::unique_ptr<unsigned char[]>> blocks_;
    std::deque<std::string> texts_;
    std::deque<ArrowSchema> schemas_;
    std::deque<ArrowArray> arrays_;
    std::deque<std::vector<ArrowSchema*>> schema_lists_;
    std::deque<std::vector<ArrowArray*>> array_lists_;
    std::deque<std::vector<const void*>> buffer_lists_;
};

class Builder {
public:
    explicit Builder(FuzzedDataProvider& in) : in_(in) {}

    // Mostly the truth, sometimes near it, rarely a value that must be refused: negative, or
    // (`huge`, for an offset) one that overflows with any length but zero. An offset that
    // does not overflow but reaches past any memory is a producer's fault no reader can see,
    // like a short buffer.
    std::int64_t about(std::int64_t truth, bool huge = false) {
        switch (in_.ConsumeIntegralInRange(0, 15)) {
            case 0: return truth + in_.ConsumeIntegralInRange<std::int64_t>(-3, 3);
            case 1: return -1;
            case 2:
                return huge ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
            default: return truth;
        }
    }

    // A buffer of `size` bytes from the input (zeros once it runs out), or rarely a null
    // pointer. Its size is what the structure says it is: the C data interface passes no
    // sizes, so a buffer shorter than its structure implies is a producer's fault no reader
    // can see.
    const void* buffer(std::size_t size) {
        if (in_.ConsumeIntegralInRange(0, 31) == 0) return nullptr;
        unsigned char* at = arena_.block(size);
        const std::vector<unsigned char> bytes = in_.ConsumeBytes<unsigned char>(size);
        std::memset(at, 0, size);
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    template <class T>
    const void* values(const std::vector<T>& values) {
        if (in_.ConsumeIntegralInRange(0, 31) == 0) return nullptr;
        const std::size_t size = values.size() * sizeof(T);
        unsigned char* at = arena_.block(size);
        if (size != 0) std::memcpy(at, values.data(), size);
        return at;
    }
    const void* bitmap(std::int64_t bits) {
        if (in_.ConsumeBool()) return nullptr;  // no nulls
        return buffer(static_cast<std::size_t>((bits + 7) / 8));
    }

    ArrowSchema* schema(const char* format, const char* name) {
        ArrowSchema* s = arena_.schema();
        *s = ArrowSchema{};
        s->format = format;
        s->name = name;
        s->flags = ARROW_FLAG_NULLABLE;
        s->release = no_release;
        return s;
    }

    // An array of `kind` (no dictionary) for a schema of the same kind, of about `length`
    // elements after about `offset` ones. Its buffers are as long as the length and offset it
    // ends up declaring say, where those are small enough to hold.
    ArrowArray* plain(Kind kind, std::int64_t length, std::int64_t offset) {
        ArrowArray* a = arena_.array();
        *a = ArrowArray{};
        a->release = no_release;
        a->length = about(length);
        a->offset = about(offset, true);
        const bool declared = small(a->length, a->offset);
        const std::int64_t total = declared ? a->length + a->offset : length + offset;
        a->null_count = in_.ConsumeBool() ? -1 : in_.ConsumeIntegralInRange<std::int64_t>(0, 3);
        std::vector<const void*> buffers{bitmap(total)};
        const auto index = static_cast<std::size_t>(kind);
        switch (kind) {
            case Kind::kString:
            case Kind::kLargeString: {
                std::vector<std::int64_t> offsets{in_.ConsumeIntegralInRange<std::int64_t>(0, 3)};
                for (std::int64_t i = 0; i < total; ++i) {
                    offsets.push_back(offsets.back() + in_.ConsumeIntegralInRange(0, 6));
                }
                if (in_.ConsumeIntegralInRange(0, 7) == 0) {  // a lying offset
                    offsets[in_.ConsumeIntegralInRange<std::size_t>(0, offsets.size() - 1)] =
                        in_.ConsumeIntegralInRange<std::int64_t>(-8, 300);
                }
                if (kind == Kind::kString) {
                    buffers.push_back(
                        values(std::vector<std::int32_t>(offsets.begin(), offsets.end())));
                } else {
                    buffers.push_back(values(offsets));
                }
                // The data ends where the last offset says.
                buffers.push_back(
                    buffer(static_cast<std::size_t>(std::max<std::int64_t>(0, offsets.back()))));
                break;
            }
            case Kind::kStringView: {
                const int variadic = in_.ConsumeIntegralInRange(0, 2);
                std::vector<std::int64_t> sizes;
                std::vector<const void*> data;
                for (int b = 0; b < variadic; ++b) {
                    sizes.push_back(in_.ConsumeIntegralInRange(0, 64));
                    data.push_back(buffer(static_cast<std::size_t>(sizes.back())));
                }
                std::vector<std::array<std::int32_t, 4>> views;
                for (std::int64_t i = 0; i < total; ++i) {
                    std::array<std::int32_t, 4> view{};
                    view[0] = static_cast<std::int32_t>(about(in_.ConsumeIntegralInRange(0, 40)));
                    if (view[0] <= 12 || variadic == 0) {
                        const auto bytes = in_.ConsumeBytes<char>(12);
                        if (!bytes.empty()) std::memcpy(&view[1], bytes.data(), bytes.size());
                    } else {
                        const int buffer = in_.ConsumeIntegralInRange(0, variadic - 1);
                        const std::int64_t room = std::max<std::int64_t>(
                            0, sizes[static_cast<std::size_t>(buffer)] - view[0]);
                        view[2] = static_cast<std::int32_t>(about(buffer));
                        view[3] = static_cast<std::int32_t>(
                            about(in_.ConsumeIntegralInRange<std::int64_t>(0, room)));
                    }
                    views.push_back(view);
                }
                buffers.push_back(values(views));
                buffers.insert(buffers.end(), data.begin(), data.end());
                buffers.push_back(values(sizes));
                break;
            }
            case Kind::kBool:
                buffers.push_back(buffer(static_cast<std::size_t>((total + 7) / 8)));
                break;
            default:
                buffers.push_back(buffer(static_cast<std::size_t>(total * kWidths[index])));
                break;
        }
        finish(a, buffers, kind == Kind::kStringView);
        return a;
    }

    // One column of the batch: its schema and its array.
    std::pair<ArrowSchema*, ArrowArray*> column(const char* name, std::int64_t length,
                                                std::int64_t offset) {
        const Kind kind = in_.ConsumeEnum<Kind>();
        if (kind == Kind::kRawFormat) {
            // Data of eight bytes an element: enough for every fixed-width type a format can
            // name that a field reads, so that a format never claims more bytes than are there.
            const char* format = arena_.text(in_.ConsumeRandomLengthString(6));
            return {schema(format, name), plain(Kind::kInt64, length, offset)};
        }
        if (kind != Kind::kDictionary) {
            return {schema(kFormats[static_cast<std::size_t>(kind)], name),
                    plain(kind, length, offset)};
        }
        // Indices of an integer type, into values of any type.
        const auto index_kind = static_cast<Kind>(in_.ConsumeIntegralInRange(3, 10));
        const auto value_kind = static_cast<Kind>(in_.ConsumeIntegralInRange(0, 12));
        ArrowSchema* s = schema(kFormats[static_cast<std::size_t>(index_kind)], name);
        s->dictionary = schema(kFormats[static_cast<std::size_t>(value_kind)], nullptr);
        const std::int64_t entries = in_.ConsumeIntegralInRange(0, 8);
        ArrowArray* a = plain(index_kind, length, offset);
        // Honest indices, most of the time, written over the input's.
        if (in_.ConsumeIntegralInRange(0, 7) != 0 && a->n_buffers >= 2 && a->buffers != nullptr &&
            a->buffers[1] != nullptr && entries > 0) {
            const int width = kWidths[static_cast<std::size_t>(index_kind)];
            auto* at = static_cast<unsigned char*>(const_cast<void*>(a->buffers[1]));
            const bool declared = small(a->length, a->offset);
            const std::int64_t total = declared ? a->length + a->offset : length + offset;
            for (std::int64_t i = 0; i < total; ++i) {
                const std::uint64_t v = in_.ConsumeIntegralInRange<std::int64_t>(0, entries - 1);
                std::memcpy(at + i * width, &v, static_cast<std::size_t>(width));
            }
        }
        if (in_.ConsumeIntegralInRange(0, 31) != 0) {
            a->dictionary = plain(value_kind, entries, in_.ConsumeIntegralInRange(0, 2));
        }
        return {s, a};
    }

    // Sets the array's buffer list. Its count may lie, except that a string_view array's
    // count also says which buffer holds the sizes, and how many: a count that names another
    // buffer as the sizes makes one shorter than its structure says, which no reader can see.
    // Such an array's count lies only below the three buffers it cannot do without.
    void finish(ArrowArray* a, const std::vector<const void*>& buffers, bool views = false) {
        if (!views) {
            a->n_buffers = about(static_cast<std::int64_t>(buffers.size()));
        } else if (in_.ConsumeIntegralInRange(0, 15) == 0) {
            a->n_buffers = in_.ConsumeIntegralInRange(-1, 2);
        } else {
            a->n_buffers = static_cast<std::int64_t>(buffers.size());
        }
        const std::size_t listed = std::max(
            buffers.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(a->n_buffers, 0, 8)));
        const void** list = arena_.buffers(listed);
        std::copy(buffers.begin(), buffers.end(), list);
        a->buffers = in_.ConsumeIntegralInRange(0, 63) == 0 ? nullptr : list;
        if (a->n_buffers > static_cast<std::int64_t>(listed))
            a->n_buffers = static_cast<std::int64_t>(listed);
    }

    Arena& arena() { return arena_; }

private:
    FuzzedDataProvider& in_;
    Arena arena_;
};

// ---------------------------------------------------------------------------------------------
// What the batch should read, from nanoarrow's getters.

bool well_formed_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        constexpr std::array<std::uint32_t, 4> kLeast{0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

bool is_unsigned(ArrowType type) {
    return type == NANOARROW_TYPE_UINT8 || type == NANOARROW_TYPE_UINT16 ||
           type == NANOARROW_TYPE_UINT32 || type == NANOARROW_TYPE_UINT64;
}

std::optional<std::string_view> expected_text(const ArrowArrayView& view, std::int64_t i) {
    if (ArrowArrayViewIsNull(&view, i)) return std::nullopt;
    const ArrowStringView s = ArrowArrayViewGetStringUnsafe(&view, i);
    const std::string_view text(s.size_bytes == 0 ? "" : s.data,
                                static_cast<std::size_t>(s.size_bytes));
    if (!well_formed_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::int32_t> expected_int(const ArrowArrayView& view, std::int64_t i) {
    if (ArrowArrayViewIsNull(&view, i)) return std::nullopt;
    if (view.storage_type == NANOARROW_TYPE_DOUBLE || view.storage_type == NANOARROW_TYPE_FLOAT) {
        // A float tier reads as the integer it holds, when it is a whole number in 32 bits.
        const double v = ArrowArrayViewGetDoubleUnsafe(&view, i);
        if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (is_unsigned(view.storage_type)) {
        const std::uint64_t v = ArrowArrayViewGetUIntUnsafe(&view, i);
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const std::int64_t v = ArrowArrayViewGetIntUnsafe(&view, i);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}

void check_rows(const TradeColumns& columns, const TradeBatch& batch, const ArrowSchema& schema,
                const ArrowArray& array) {
    const auto rows = static_cast<std::size_t>(batch.rows());
    std::vector<TradeView> whole(rows);
    batch.read_rows(0, whole);
    // The same rows read in two ranges.
    std::vector<TradeView> split(rows);
    const std::size_t half = rows / 2;
    batch.read_rows(0, std::span<TradeView>(split).first(half));
    batch.read_rows(static_cast<std::int64_t>(half), std::span<TradeView>(split).subspan(half));

    for (const engine::FieldInfo& info : engine::kFields) {
        const std::int64_t child = columns.column_of(info.field);
        nanoarrow::UniqueArrayView view;
        if (child >= 0) {
            ArrowError error{};
            if (ArrowArrayViewInitFromSchema(view.get(), schema.children[child], &error) !=
                    NANOARROW_OK ||
                ArrowArrayViewSetArray(view.get(), array.children[child], &error) != NANOARROW_OK) {
                fuzz::fail("a column the batch took does not make a view");
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            const auto i = array.offset + static_cast<std::int64_t>(r);
            const ArrowArrayView* values = view.get();
            std::int64_t at = i;
            bool absent = child < 0;
            if (!absent && view->dictionary != nullptr) {
                absent = ArrowArrayViewIsNull(view.get(), i);
                if (!absent) at = ArrowArrayViewGetIntUnsafe(view.get(), i);
                values = view->dictionary;
            }
            if (info.kind == FieldKind::kText) {
                const auto& got = *whole[r].text_slot(info.field);
                const auto want = absent ? std::nullopt : expected_text(*values, at);
                fuzz::check(got == want, "a text read differs from nanoarrow's");
                fuzz::check(*split[r].text_slot(info.field) == got,
                            "a text read in two ranges differs");
            } else {
                const auto& got = *whole[r].int_slot(info.field);
                const auto want = absent ? std::nullopt : expected_int(*values, at);
                fuzz::check(got == want, "an integer read differs from nanoarrow's");
                fuzz::check(*split[r].int_slot(info.field) == got,
                            "an integer read in two ranges differs");
            }
        }
    }
}

// The outcome of reading: the message of the refusal, or empty once read and checked.
std::optional<std::string> read(const ArrowSchema& schema, const ArrowArray& array,
                                unsigned threads, bool check) {
    try {
        const TradeColumns columns(schema);
        const TradeBatch batch(columns, array, threads);
        if (check) check_rows(columns, batch, schema, array);
        return std::nullopt;
    } catch (const InvalidArrow& e) {
        return e.message;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Builder build(in);
    Arena& arena = build.arena();

    // The batch's length and offset as it declares them; its columns and its validity
    // bitmap are as long as those say, where they can be.
    const std::int64_t honest_rows = in.ConsumeIntegralInRange(0, 24);
    const std::int64_t honest_offset = in.ConsumeIntegralInRange(0, 4);
    ArrowArray* batch = arena.array();
    *batch = ArrowArray{};
    batch->release = no_release;
    batch->length = build.about(honest_rows);
    batch->offset = build.about(honest_offset, true);
    const bool declared = small(batch->length, batch->offset);
    const std::int64_t rows = declared ? batch->length : honest_rows;
    const std::int64_t offset = declared ? batch->offset : honest_offset;

    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    ArrowSchema* schema = build.schema("+s", nullptr);
    ArrowSchema** schemas = arena.schemas(count);
    ArrowArray** arrays = arena.arrays(count);
    for (std::size_t c = 0; c < count; ++c) {
        const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, engine::kFields.size());
        const char* name = pick < engine::kFields.size()
                               ? arena.text(std::string(engine::kFields[pick].name))
                               : "other";
        // A column holds the batch's rows after the batch's offset, and perhaps more.
        const std::int64_t length = offset + rows + in.ConsumeIntegralInRange(0, 2);
        const auto [s, a] = build.column(name, length, in.ConsumeIntegralInRange(0, 3));
        schemas[c] = s;
        arrays[c] = in.ConsumeIntegralInRange(0, 63) == 0 ? nullptr : a;
    }
    schema->n_children = static_cast<std::int64_t>(count);
    schema->children = schemas;
    batch->null_count = in.ConsumeIntegralInRange(0, 3) == 0 ? -1 : 0;
    if (in.ConsumeIntegralInRange(0, 7) == 0) batch->null_count = 1;
    std::vector<const void*> buffers{build.bitmap(rows + offset)};
    build.finish(batch, buffers);
    batch->n_children = build.about(static_cast<std::int64_t>(count));
    if (batch->n_children > static_cast<std::int64_t>(count)) {
        batch->n_children = static_cast<std::int64_t>(count);  // the list is no longer
    }
    batch->children = arrays;

    const bool threaded = in.ConsumeBool();
    const auto alone = read(*schema, *batch, 1, true);
    // Checked on several threads, a batch gives the same outcome: the first failure in field
    // order.
    if (threaded) {
        fuzz::check(read(*schema, *batch, 3, false) == alone,
                    "checking on threads gives another outcome");
    }
    return 0;
}
