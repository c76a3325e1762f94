// Reading Arrow record batches into trade records, every buffer checked before it is read.
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/columnar.hpp"
#include "engine/input_problems.hpp"
#include "engine/reading.hpp"

namespace engine::columnar {

namespace {

// The layout of one element of a string_view array: a 32-bit length, then either the bytes
// themselves (up to 12) or a 4-byte prefix, a 32-bit buffer index and a 32-bit offset.
constexpr std::int32_t kInlineViewBytes = 12;
constexpr std::size_t kViewBytes = 16;

struct ViewRef {
    std::int32_t size;
    std::int32_t buffer;
    std::int32_t offset;
};

ViewRef view_ref(const std::uint8_t* views, std::int64_t i) noexcept {
    const std::uint8_t* view = views + static_cast<std::size_t>(i) * kViewBytes;
    ViewRef ref{};
    std::memcpy(&ref.size, view, sizeof ref.size);
    std::memcpy(&ref.buffer, view + 8, sizeof ref.buffer);
    std::memcpy(&ref.offset, view + 12, sizeof ref.offset);
    return ref;
}

[[noreturn]] void invalid(std::string message) { throw InvalidArrow{std::move(message)}; }

std::string column_label(Field field) {
    return "column '" + std::string(kFields[static_cast<std::size_t>(field)].name) + "'";
}

bool is_text_type(ArrowType type) noexcept {
    return type == NANOARROW_TYPE_STRING || type == NANOARROW_TYPE_LARGE_STRING ||
           type == NANOARROW_TYPE_STRING_VIEW;
}

bool is_signed_type(ArrowType type) noexcept {
    return type == NANOARROW_TYPE_INT8 || type == NANOARROW_TYPE_INT16 ||
           type == NANOARROW_TYPE_INT32 || type == NANOARROW_TYPE_INT64;
}

bool is_unsigned_type(ArrowType type) noexcept {
    return type == NANOARROW_TYPE_UINT8 || type == NANOARROW_TYPE_UINT16 ||
           type == NANOARROW_TYPE_UINT32 || type == NANOARROW_TYPE_UINT64;
}

// The storage type of a schema, or absent when its format is not one this reader knows.
std::optional<ArrowSchemaView> schema_view(const ArrowSchema& schema) noexcept {
    ArrowSchemaView view{};
    ArrowError error{};
    if (ArrowSchemaViewInit(&view, &schema, &error) != NANOARROW_OK) return std::nullopt;
    return view;
}

// Whether a field of this kind reads values of this type.
bool readable(FieldKind kind, ArrowType type) noexcept {
    if (kind == FieldKind::kText) return is_text_type(type);
    return is_signed_type(type) || is_unsigned_type(type) || type == NANOARROW_TYPE_BOOL ||
           type == NANOARROW_TYPE_FLOAT || type == NANOARROW_TYPE_DOUBLE;
}

// The value type a field would read from a column, looking through a dictionary; absent for
// a column it does not read.
std::optional<ArrowType> value_type(FieldKind kind, const ArrowSchema& schema) noexcept {
    const auto view = schema_view(schema);
    if (!view) return std::nullopt;
    ArrowType type = view->type;
    if (type == NANOARROW_TYPE_DICTIONARY) {
        if (schema.dictionary == nullptr) return std::nullopt;
        const auto values = schema_view(*schema.dictionary);
        if (!values) return std::nullopt;
        type = values->type;
    }
    if (!readable(kind, type)) return std::nullopt;
    return type;
}

// Whether a column holds plain numbers (integers or floats, no dictionary).
bool plain_numbers(const ArrowSchema& schema) noexcept {
    const auto view = schema_view(schema);
    if (!view) return false;
    const ArrowType type = view->type;
    return is_signed_type(type) || is_unsigned_type(type) || type == NANOARROW_TYPE_FLOAT ||
           type == NANOARROW_TYPE_DOUBLE;
}

// What nanoarrow itself does not check before following a pointer: the struct's own fields.
void check_fields(const ArrowArray& array, const std::string& label) {
    if (array.release == nullptr) invalid(label + ": the array has been released");
    if (array.length < 0) invalid(label + ": negative length");
    if (array.offset < 0) invalid(label + ": negative offset");
    // nanoarrow computes a buffer's size as up to 128 bits an element times offset plus
    // length, which must not overflow there either; no real buffer holds nearly so many.
    constexpr std::int64_t kMostElements = std::numeric_limits<std::int64_t>::max() / 128;
    if (array.offset > kMostElements || array.length > kMostElements - array.offset) {
        invalid(label + ": offset plus length overflows");
    }
    if (array.n_buffers < 0) invalid(label + ": negative number of buffers");
    if (array.n_buffers > 0 && array.buffers == nullptr) invalid(label + ": no buffer list");
    if (array.n_children < 0) invalid(label + ": negative number of children");
    if (array.n_children > 0 && array.children == nullptr) invalid(label + ": no child list");
}

// The same for an array and everything it points to. The arrays read here have at most a
// dictionary below them; anything deeper is refused rather than followed.
void check_structure(const ArrowArray& array, const std::string& label, int depth = 0) {
    if (depth > 2) invalid(label + ": nested too deeply");
    check_fields(array, label);
    if (array.n_children > 0) {
        for (std::int64_t i = 0; i < array.n_children; ++i) {
            if (array.children[i] == nullptr) invalid(label + ": a child is missing");
            check_structure(*array.children[i], label, depth + 1);
        }
    }
    if (array.dictionary != nullptr) check_structure(*array.dictionary, label, depth + 1);
}

// Every non-null view of a string_view array must lie inside the buffer it names.
void check_views(const ArrowArrayView& view, const std::string& label) {
    if (view.storage_type != NANOARROW_TYPE_STRING_VIEW) return;
    if (view.n_variadic_buffers < 0) invalid(label + ": string_view array without its buffers");
    if (view.n_variadic_buffers > 0 && view.variadic_buffer_sizes == nullptr) {
        invalid(label + ": string_view array without its buffer sizes");
    }
    const std::uint8_t* views = view.buffer_views[1].data.as_uint8;
    for (std::int64_t i = 0; i < view.length; ++i) {
        if (ArrowArrayViewIsNull(&view, i)) continue;
        const ViewRef ref = view_ref(views, view.offset + i);
        if (ref.size < 0) invalid(label + ": negative string length");
        if (ref.size <= kInlineViewBytes) continue;
        if (ref.buffer < 0 || ref.buffer >= view.n_variadic_buffers) {
            invalid(label + ": string view names a buffer that does not exist");
        }
        const std::int64_t buffer_size = view.variadic_buffer_sizes[ref.buffer];
        if (view.variadic_buffers[ref.buffer] == nullptr || ref.offset < 0 ||
            static_cast<std::int64_t>(ref.offset) + ref.size > buffer_size) {
            invalid(label + ": string view reaches past the end of its buffer");
        }
    }
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: no byte has its high bit set.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The ranges of well-formed sequences: the second byte's range depends on the lead.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

TradeColumns::TradeColumns(const ArrowSchema& schema) {
    if (schema.release == nullptr) invalid("the Arrow schema has been released");
    if (schema.format == nullptr || std::strcmp(schema.format, "+s") != 0) {
        invalid("Arrow data must be a record batch or table (a struct of columns), not format '" +
                std::string(schema.format == nullptr ? "" : schema.format) + "'");
    }
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
        invalid("the Arrow schema's children are malformed");
    }
    children_ = schema.n_children;
    // Fields whose column holds its values in a layout this reader does not follow, though a
    // row dictionary would hold them as plain values: refused, rather than read as absent.
    std::array<const char*, kFieldCount> refused{};
    std::vector<std::string_view> names;  // each distinct name once, as a row's keys are
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* child = schema.children[i];
        if (child == nullptr) invalid("the Arrow schema's children are malformed");
        if (child->name == nullptr) continue;
        const std::string_view name(child->name);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
            if (const auto field = near_miss_utf8(name)) {
                near_miss_reasons_.push_back(near_miss_reason_utf8(*field, name));
            }
        }
        for (const FieldInfo& info : kFields) {
            if (info.name != child->name) continue;
            const auto f = static_cast<std::size_t>(info.field);
            // A later column of the same name replaces an earlier one, readable or not.
            columns_[f] = Column{};
            refused[f] = nullptr;
            unread_columns_[f] = -1;
            if (value_type(info.kind, *child)) {
                columns_[f] = Column{.child = i, .schema = child};
            } else if (const auto view = schema_view(*child)) {
                if (view->type != NANOARROW_TYPE_NA) unread_columns_[f] = i;
                if (view->type == NANOARROW_TYPE_RUN_END_ENCODED) refused[f] = "run-end encoded";
                if (view->type == NANOARROW_TYPE_DENSE_UNION ||
                    view->type == NANOARROW_TYPE_SPARSE_UNION) {
                    refused[f] = "a union";
                }
            } else {
                unread_columns_[f] = i;  // a format not even understood: never a value read
            }
        }
    }
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (unread_columns_[f] >= 0) unread_schemas_[f] = schema.children[unread_columns_[f]];
    }
    for (const FieldInfo& info : kFields) {
        if (const char* layout = refused[static_cast<std::size_t>(info.field)]) {
            throw InvalidArrow{column_label(info.field) + " is " + layout +
                               ", which is not read; decode it first"};
        }
    }
}

TradeBatch::TradeBatch(const TradeColumns& columns, const ArrowArray& batch, unsigned threads,
                       bool with_unread, bool with_kinds) {
    with_unread = with_unread || with_kinds;
    check_fields(batch, "record batch");  // its columns are checked below, as they are bound
    if (batch.n_buffers != 1) invalid("record batch: expected 1 buffer");
    if (batch.n_children != columns.children_) {
        invalid("record batch: the number of columns does not match its schema");
    }
    offset_ = batch.offset;
    rows_ = batch.length;

    // A null row is no trade at all: not something to read leniently.
    const auto* validity = static_cast<const std::uint8_t*>(batch.buffers[0]);
    if (batch.null_count > 0 && validity == nullptr) {
        invalid("record batch: nulls counted without a validity buffer");
    }
    if (batch.null_count != 0 && validity != nullptr) {
        for (std::int64_t i = 0; i < rows_; ++i) {
            if (ArrowBitGet(validity, offset_ + i) == 0) {
                invalid("record batch: row " + std::to_string(i) + " is null");
            }
        }
    }

    std::array<Field, kFieldCount> read{};
    std::size_t count = 0;
    for (const FieldInfo& info : kFields) {
        if (columns.columns_[static_cast<std::size_t>(info.field)].child >= 0) {
            read[count++] = info.field;
        }
    }
    // Columns of a type their field never reads, for telling which rows give a value: only
    // when asked, and only their validity bitmap (the first buffer of every type but the null
    // type, unions and run-end encoding, none of which come here), which spans the array's
    // offset and length as every array's does. A column whose structure does not let it be
    // read so is read no further: every row of it gives a value.
    for (const FieldInfo& info : kFields) {
        const auto f = static_cast<std::size_t>(info.field);
        const std::int64_t i = columns.unread_columns_[f];
        if (!with_unread || i < 0) continue;
        const ArrowArray* child = batch.children[i];
        Values given;  // no validity: a value in every row
        const bool readable =
            child != nullptr && child->release != nullptr && child->offset >= 0 &&
            child->length >= offset_ + rows_ &&
            child->length <= std::numeric_limits<std::int64_t>::max() - child->offset &&
            child->n_buffers >= 1 && child->buffers != nullptr;
        if (readable && child->null_count != 0 && child->buffers[0] != nullptr) {
            given = Values{.offset = child->offset,
                           .validity = static_cast<const std::uint8_t*>(child->buffers[0])};
        }
        unread_[f] = given;
        has_unread_[f] = true;
        unread_schemas_[f] = columns.unread_schemas_[f];
        // A number in a text field is named by its value ("an integer out of the 32-bit
        // range", "a float that is no 32-bit integer"): its values are bound, and checked.
        if (with_kinds && info.kind == FieldKind::kText && child != nullptr &&
            unread_schemas_[f] != nullptr && plain_numbers(*unread_schemas_[f])) {
            check_structure(*child, column_label(info.field));
            if (child->length < offset_ + rows_) {
                invalid(column_label(info.field) + ": shorter than the record batch");
            }
            bind(unread_values_[f], info.field, *unread_schemas_[f], *child);
        }
    }
    near_miss_reasons_ = &columns.near_miss_reasons_;
    const auto bind_column = [&](std::size_t i) {
        const Field field = read[i];
        const TradeColumns::Column& planned = columns.columns_[static_cast<std::size_t>(field)];
        const ArrowArray* child = batch.children[planned.child];
        const std::string label = column_label(field);
        if (child == nullptr) invalid(label + ": missing");
        check_structure(*child, label);
        if (child->length < offset_ + rows_) invalid(label + ": shorter than the record batch");
        bind(columns_[static_cast<std::size_t>(field)], field, *planned.schema, *child);
    };
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) bind_column(i);
        return;
    }
    // Each column binds its own slot; the first failure in field order is the one reported,
    // as it is when the columns are checked one after another.
    std::array<std::optional<InvalidArrow>, kFieldCount> failures;
    run_parallel(count, threads, [&](std::size_t i) {
        try {
            bind_column(i);
        } catch (InvalidArrow& failure) {
            failures[i] = std::move(failure);
        }
    });
    for (std::optional<InvalidArrow>& failure : failures) {
        if (failure) throw std::move(*failure);
    }
}

namespace {

// An empty text still points somewhere: the engine may pass its bytes to memcpy, for which a
// null pointer is undefined even with nothing to copy, and an empty value's data buffer may
// be null.
constexpr std::string_view kEmptyText{""};

bool all_ascii(const char* p, std::size_t n) noexcept {
    // High bits gathered 32 bytes at a time, then checked once.
    std::uint64_t gathered = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, p + i, sizeof words);
        gathered |= words[0] | words[1] | words[2] | words[3];
    }
    for (; i < n; ++i) gathered |= static_cast<unsigned char>(p[i]);
    return (gathered & 0x8080808080808080ULL) == 0;
}

template <class T>
T load(const void* data, std::int64_t i) noexcept {
    T value;
    std::memcpy(&value, static_cast<const char*>(data) + static_cast<std::size_t>(i) * sizeof(T),
                sizeof(T));
    return value;
}

// Element `at` of a string or large_string array, whose offsets are of type `Offset`.
template <class Offset>
std::string_view string_element(const void* offsets, const char* bytes, std::int64_t at) noexcept {
    const auto start = load<Offset>(offsets, at);
    const auto size = static_cast<std::size_t>(load<Offset>(offsets, at + 1) - start);
    return size == 0 ? kEmptyText : std::string_view(bytes + start, size);
}

// An integer as a field holds it, by the engine's rule: a value outside 32 bits is absent.
std::optional<std::int32_t> narrowed(std::int64_t value) noexcept { return read_tier(value); }

}  // namespace

// The raw layout of a view nanoarrow has checked.
TradeBatch::Values TradeBatch::values_of(const ArrowArrayView& view) noexcept {
    Values v;
    v.offset = view.offset;
    v.validity = view.buffer_views[0].data.as_uint8;
    v.data = view.buffer_views[1].data.data;
    switch (view.storage_type) {
        case NANOARROW_TYPE_STRING: v.layout = Layout::kString; break;
        case NANOARROW_TYPE_LARGE_STRING: v.layout = Layout::kLargeString; break;
        case NANOARROW_TYPE_STRING_VIEW: v.layout = Layout::kStringView; break;
        case NANOARROW_TYPE_INT8: v.layout = Layout::kInt8; break;
        case NANOARROW_TYPE_INT16: v.layout = Layout::kInt16; break;
        case NANOARROW_TYPE_INT32: v.layout = Layout::kInt32; break;
        case NANOARROW_TYPE_INT64: v.layout = Layout::kInt64; break;
        case NANOARROW_TYPE_UINT8: v.layout = Layout::kUInt8; break;
        case NANOARROW_TYPE_UINT16: v.layout = Layout::kUInt16; break;
        case NANOARROW_TYPE_UINT32: v.layout = Layout::kUInt32; break;
        case NANOARROW_TYPE_UINT64: v.layout = Layout::kUInt64; break;
        case NANOARROW_TYPE_FLOAT: v.layout = Layout::kFloat32; break;
        case NANOARROW_TYPE_DOUBLE: v.layout = Layout::kFloat64; break;
        default: v.layout = Layout::kBool; break;
    }
    if (v.layout == Layout::kString || v.layout == Layout::kLargeString) {
        v.bytes = view.buffer_views[2].data.as_char;
        // One pass over the bytes the array's texts span spares each text its UTF-8 check.
        if (view.length > 0) {
            const bool large = v.layout == Layout::kLargeString;
            const std::int64_t first =
                large ? load<std::int64_t>(v.data, v.offset) : load<std::int32_t>(v.data, v.offset);
            const std::int64_t last = large ? load<std::int64_t>(v.data, v.offset + view.length)
                                            : load<std::int32_t>(v.data, v.offset + view.length);
            v.ascii = all_ascii(v.bytes + first, static_cast<std::size_t>(last - first));
        }
    } else if (v.layout == Layout::kStringView) {
        v.variadic = view.variadic_buffers;
    }
    return v;
}

bool TradeBatch::is_null(const Values& v, std::int64_t i) noexcept {
    if (v.validity == nullptr) return false;
    const std::int64_t at = v.offset + i;
    return ((v.validity[at >> 3] >> (at & 7)) & 1) == 0;
}

inline std::optional<std::string_view> TradeBatch::text(const Values& v, std::int64_t i) noexcept {
    if (is_null(v, i)) return std::nullopt;
    const std::int64_t at = v.offset + i;
    std::string_view text;
    switch (v.layout) {
        case Layout::kString: text = string_element<std::int32_t>(v.data, v.bytes, at); break;
        case Layout::kLargeString: text = string_element<std::int64_t>(v.data, v.bytes, at); break;
        default: {  // string_view, checked by check_views
            const auto* element = static_cast<const std::uint8_t*>(v.data) +
                                  static_cast<std::size_t>(at) * kViewBytes;
            const ViewRef ref = view_ref(static_cast<const std::uint8_t*>(v.data), at);
            const auto size = static_cast<std::size_t>(ref.size);
            if (ref.size <= kInlineViewBytes) {
                text = std::string_view(reinterpret_cast<const char*>(element) + 4, size);
            } else {
                text = std::string_view(
                    static_cast<const char*>(v.variadic[ref.buffer]) + ref.offset, size);
            }
        }
    }
    if (!v.ascii && !valid_utf8(text)) return std::nullopt;
    return text;
}

std::int64_t TradeBatch::signed_at(const Values& v, std::int64_t at) noexcept {
    switch (v.layout) {
        case Layout::kInt8: return load<std::int8_t>(v.data, at);
        case Layout::kInt16: return load<std::int16_t>(v.data, at);
        case Layout::kInt32: return load<std::int32_t>(v.data, at);
        case Layout::kInt64: return load<std::int64_t>(v.data, at);
        case Layout::kUInt8: return load<std::uint8_t>(v.data, at);
        case Layout::kUInt16: return load<std::uint16_t>(v.data, at);
        case Layout::kUInt32: return load<std::uint32_t>(v.data, at);
        case Layout::kUInt64: {
            // Above the signed range: no 32-bit value, so any out-of-range stand-in will do.
            const auto value = load<std::uint64_t>(v.data, at);
            return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(value);
        }
        default: {  // bool, 0 or 1
            const auto* bits = static_cast<const std::uint8_t*>(v.data);
            return (bits[at >> 3] >> (at & 7)) & 1;
        }
    }
}

inline std::optional<std::int32_t> TradeBatch::integer(const Values& v, std::int64_t i) noexcept {
    if (is_null(v, i)) return std::nullopt;
    // A float column (an integer column with a gap, as pandas holds it) by the same rule as a
    // float in a dictionary: a whole number within 32 bits is that integer.
    if (v.layout == Layout::kFloat64) return read_tier(load<double>(v.data, v.offset + i));
    if (v.layout == Layout::kFloat32) {
        return read_tier(static_cast<double>(load<float>(v.data, v.offset + i)));
    }
    return narrowed(signed_at(v, v.offset + i));
}

void TradeBatch::bind(Column& column, Field field, const ArrowSchema& schema,
                      const ArrowArray& array) {
    const std::string label = column_label(field);

    // nanoarrow takes each buffer its layout has from the array's list before it compares
    // the list's length with the layout, so a shorter list is refused here. A string_view
    // array needs its two fixed buffers and the sizes buffer; with fewer, counting its data
    // buffers would go negative.
    const auto check_buffers = [&](const ArrowSchema& s, const ArrowArray& a) {
        const auto v = schema_view(s);
        if (!v) return;
        std::int64_t needed = 0;
        while (needed < NANOARROW_MAX_FIXED_BUFFERS &&
               v->layout.buffer_type[needed] != NANOARROW_BUFFER_TYPE_NONE) {
            ++needed;
        }
        if (v->type == NANOARROW_TYPE_STRING_VIEW && a.n_buffers < 3) {
            invalid(label + ": string_view array with " + std::to_string(a.n_buffers) + " buffers");
        }
        if (a.n_buffers < needed) {
            invalid(label + ": expected " + std::to_string(needed) + " buffers but found " +
                    std::to_string(a.n_buffers));
        }
    };
    check_buffers(schema, array);
    if (schema.dictionary != nullptr && array.dictionary != nullptr) {
        check_buffers(*schema.dictionary, *array.dictionary);
    }

    ArrowError error{};
    if (ArrowArrayViewInitFromSchema(column.view.get(), &schema, &error) != NANOARROW_OK) {
        invalid(label + ": " + error.message);
    }
    if (ArrowArrayViewSetArray(column.view.get(), &array, &error) != NANOARROW_OK ||
        ArrowArrayViewValidate(column.view.get(), NANOARROW_VALIDATION_LEVEL_FULL, &error) !=
            NANOARROW_OK) {
        invalid(label + ": " + error.message);
    }

    column.read = true;
    column.dictionary = column.view->dictionary != nullptr;
    const ArrowArrayView& values =
        column.dictionary ? *column.view->dictionary : *column.view.get();
    check_views(values, label);
    column.values = values_of(values);
    if (column.dictionary) column.indices = values_of(*column.view.get());

    // A short dictionary is read once; each row then costs one index.
    if (column.dictionary && values.length <= rows_) {
        const auto entries = static_cast<std::size_t>(values.length);
        if (kFields[static_cast<std::size_t>(field)].kind == FieldKind::kText) {
            column.texts.resize(entries);
            for (std::size_t i = 0; i < entries; ++i) {
                column.texts[i] = text(column.values, static_cast<std::int64_t>(i));
            }
        } else {
            column.ints.resize(entries);
            for (std::size_t i = 0; i < entries; ++i) {
                column.ints[i] = integer(column.values, static_cast<std::int64_t>(i));
            }
        }
    }
}

std::uint32_t TradeBatch::given(std::int64_t row) const noexcept {
    std::uint32_t bits = 0;
    const std::int64_t at = offset_ + row;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        const Column& column = columns_[f];
        bool present = false;
        if (column.read) {
            if (column.dictionary) {
                if (!is_null(column.indices, at)) {
                    const std::int64_t index =
                        signed_at(column.indices, column.indices.offset + at);
                    present = !is_null(column.values, index);
                }
            } else {
                present = !is_null(column.values, at);
            }
        } else if (has_unread_[f]) {
            present = !is_null(unread_[f], at);
        }
        if (present) bits |= std::uint32_t{1} << f;
    }
    return bits;
}

std::string TradeBatch::unreadable_words(std::int64_t row, Field field) const {
    const auto f = static_cast<std::size_t>(field);
    const std::int64_t at = offset_ + row;
    const auto number_words = [](const Values& v, std::int64_t i) {
        const bool whole = integer(v, i).has_value();
        if (v.layout == Layout::kFloat32 || v.layout == Layout::kFloat64) {
            return value_kind_words(whole ? ValueKind::kFloat : ValueKind::kFloatNoInteger);
        }
        if (v.layout == Layout::kBool) return value_kind_words(ValueKind::kBoolean);
        return value_kind_words(integer_kind(whole));
    };
    const Column& column = columns_[f];
    if (column.read) {
        // Given, and read as absent: a text that is no UTF-8, or a number no tier holds.
        if (kFields[f].kind == FieldKind::kText) return value_kind_words(ValueKind::kString);
        if (column.dictionary) {
            return number_words(column.values,
                                signed_at(column.indices, column.indices.offset + at));
        }
        return number_words(column.values, at);
    }
    if (unread_values_[f].read) return number_words(unread_values_[f].values, at);
    // A column of a type its field never reads, named by its type as a row's value would be.
    const ArrowSchema* schema = unread_schemas_[f];
    const auto view = schema != nullptr ? schema_view(*schema) : std::nullopt;
    if (!view)
        return value_kind_words(ValueKind::kOther, schema != nullptr && schema->format != nullptr
                                                       ? schema->format
                                                       : "unknown");
    ArrowType type = view->type;
    if (type == NANOARROW_TYPE_DICTIONARY && schema->dictionary != nullptr) {
        const auto values = schema_view(*schema->dictionary);
        if (values) type = values->type;
    }
    if (is_text_type(type)) return value_kind_words(ValueKind::kString);
    if (type == NANOARROW_TYPE_BOOL) return value_kind_words(ValueKind::kBoolean);
    if (is_signed_type(type) || is_unsigned_type(type))
        return value_kind_words(ValueKind::kInteger);
    switch (type) {
        case NANOARROW_TYPE_HALF_FLOAT:
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE: return value_kind_words(ValueKind::kFloat);
        case NANOARROW_TYPE_LIST:
        case NANOARROW_TYPE_LARGE_LIST:
        case NANOARROW_TYPE_FIXED_SIZE_LIST:
        case NANOARROW_TYPE_LIST_VIEW:
        case NANOARROW_TYPE_LARGE_LIST_VIEW:
        case NANOARROW_TYPE_MAP: return value_kind_words(ValueKind::kList);
        case NANOARROW_TYPE_STRUCT: return value_kind_words(ValueKind::kObject);
        case NANOARROW_TYPE_BINARY:
        case NANOARROW_TYPE_LARGE_BINARY:
        case NANOARROW_TYPE_BINARY_VIEW:
        case NANOARROW_TYPE_FIXED_SIZE_BINARY: return value_kind_words(ValueKind::kOther, "bytes");
        case NANOARROW_TYPE_DATE32:
        case NANOARROW_TYPE_DATE64: return value_kind_words(ValueKind::kOther, "date");
        case NANOARROW_TYPE_TIMESTAMP: return value_kind_words(ValueKind::kOther, "datetime");
        case NANOARROW_TYPE_TIME32:
        case NANOARROW_TYPE_TIME64: return value_kind_words(ValueKind::kOther, "time");
        case NANOARROW_TYPE_DURATION: return value_kind_words(ValueKind::kOther, "timedelta");
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256: return value_kind_words(ValueKind::kOther, "Decimal");
        default: {
            const char* name = ArrowTypeString(type);
            return value_kind_words(ValueKind::kOther, name != nullptr ? name : "unknown");
        }
    }
}

void TradeBatch::read_rows(std::int64_t first, std::span<TradeView> out) const noexcept {
    for (TradeView& row : out) row = TradeView();
    const std::int64_t at = offset_ + first;
    const auto rows = static_cast<std::int64_t>(out.size());
    const std::int64_t last = offset_ + rows_;  // past the batch's last row
    // How far ahead of these rows memory is fetched: offsets and values from farther on, as
    // the bytes they lead to are fetched from nearer.
    constexpr std::int64_t kOffsetsAhead = 512;
    constexpr std::int64_t kBytesAhead = 128;
    auto slot = [&out](std::int64_t r) -> TradeView& { return out[static_cast<std::size_t>(r)]; };

    // A dictionary column into member `m`: each row takes the value its index names, from the
    // values read once for the batch (`read`) or, where those were not kept, from the array.
    auto read_dictionary = [&](const Column& column, auto m, const auto& read, auto read_value) {
        for (std::int64_t r = 0; r < rows; ++r) {
            if (is_null(column.indices, at + r)) continue;
            const std::int64_t index = signed_at(column.indices, column.indices.offset + at + r);
            slot(r).*m = read.empty() ? read_value(column.values, index)
                                      : read[static_cast<std::size_t>(index)];
        }
    };

    // A text column into member `m` of each row.
    auto read_texts = [&](const Column& column, TradeView::TextMember m) {
        if (column.dictionary) {
            read_dictionary(column, m, column.texts,
                            [](const Values& v, std::int64_t i) { return text(v, i); });
            return;
        }
        const Values& v = column.values;
        if (v.layout == Layout::kString && v.ascii) {
            // The usual column: offsets into ASCII bytes, read in one tight loop. Reading takes
            // more columns at once than the processor follows by itself, so the offsets of
            // later rows, and the bytes of nearer ones, are fetched ahead of their use, as are
            // these rows' bytes.
            __builtin_prefetch(static_cast<const std::int32_t*>(v.data) + v.offset +
                               std::min(at + kOffsetsAhead, last));
            const std::int64_t near = std::min(at + kBytesAhead, last - rows);
            const auto near_begin = load<std::int32_t>(v.data, v.offset + near);
            const auto near_end = load<std::int32_t>(v.data, v.offset + near + rows);
            for (std::int64_t byte = near_begin; byte < near_end; byte += 64) {
                __builtin_prefetch(v.bytes + byte);
            }
            const auto begin = load<std::int32_t>(v.data, v.offset + at);
            const auto end = load<std::int32_t>(v.data, v.offset + at + rows);
            for (std::int64_t byte = begin; byte < end; byte += 64) {
                __builtin_prefetch(v.bytes + byte);
            }
            for (std::int64_t r = 0; r < rows; ++r) {
                if (is_null(v, at + r)) continue;
                slot(r).*m = string_element<std::int32_t>(v.data, v.bytes, v.offset + at + r);
            }
            return;
        }
        for (std::int64_t r = 0; r < rows; ++r) slot(r).*m = text(v, at + r);
    };

    // An integer column into member `m` of each row.
    auto read_ints = [&](const Column& column, TradeView::IntMember m) {
        if (column.dictionary) {
            read_dictionary(column, m, column.ints,
                            [](const Values& v, std::int64_t i) { return integer(v, i); });
            return;
        }
        const Values& v = column.values;
        if (v.layout == Layout::kInt64) {
            __builtin_prefetch(static_cast<const std::int64_t*>(v.data) + v.offset +
                               std::min(at + kOffsetsAhead, last));
            for (std::int64_t r = 0; r < rows; ++r) {
                if (is_null(v, at + r)) continue;
                slot(r).*m = narrowed(load<std::int64_t>(v.data, v.offset + at + r));
            }
            return;
        }
        for (std::int64_t r = 0; r < rows; ++r) slot(r).*m = integer(v, at + r);
    };

    for (const FieldInfo& info : kFields) {
        const Column& column = columns_[static_cast<std::size_t>(info.field)];
        if (!column.read) continue;
        if (const TradeView::TextMember m = TradeView::text_member(info.field); m != nullptr) {
            read_texts(column, m);
        } else if (const TradeView::IntMember n = TradeView::int_member(info.field); n != nullptr) {
            read_ints(column, n);
        }
    }
}

}  // namespace engine::columnar
