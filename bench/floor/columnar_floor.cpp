// Benchmark floor of the columnar path: the least work a row of Screener.assess_arrow needs.
//
// Two floors, each on the columns of an Arrow table of trades (nine plain columns, no nulls)
// handed over as buffers:
//   distinct(): per row, the compact JSON text of the nine fields (the text the engine hashes
//     for its fingerprint), its SHA-256 through one fetched digest restarted in place, and the
//     row's result columns written into pages reused from call to call.
//   repeated(): per row, one probe of a hash table keyed by the row's nine values, the result
//     kept for that key copied out, and the same result write. A row whose key is not there yet
//     is hashed as distinct() hashes it and its result kept; the table stays between calls
//     until forget() empties it, so a second call on the same table is all repeated rows.
// What is left out is the engine's own scoring: the scores are constants and there is no
// population to look a group up in. The result layout (bytes of level and reason texts per
// row) is set by the caller from the engine's own results, so both write as many bytes.
//
// Built by bench/bench_peers.py; not part of the shipped package.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kFieldCount = 9;

constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
};

constexpr bool is_int_field(std::size_t field) { return field >= 3 && field <= 5; }

// One column's buffers, held as Python buffer views for as long as the table is bound.
struct Column {
    Py_buffer offsets{};  // text columns: int32 offsets; integer columns: int64 values
    Py_buffer data{};     // text columns only
    Py_ssize_t offset = 0;
    bool bound = false;

    [[nodiscard]] std::string_view text(std::int64_t row) const {
        const auto* at = static_cast<const std::int32_t*>(offsets.buf) + offset + row;
        return {static_cast<const char*>(data.buf) + at[0],
                static_cast<std::size_t>(at[1] - at[0])};
    }
    [[nodiscard]] std::int64_t number(std::int64_t row) const {
        return static_cast<const std::int64_t*>(offsets.buf)[offset + row];
    }
};

std::array<Column, kFieldCount> g_columns{};
std::int64_t g_rows = 0;

void release_table() {
    for (Column& column : g_columns) {
        if (!column.bound) continue;
        PyBuffer_Release(&column.offsets);
        if (column.data.obj != nullptr) PyBuffer_Release(&column.data);
        column = Column{};
    }
    g_rows = 0;
}

// ---------------------------------------------------------------------------------------------
// The result columns, in pages allocated once and written again by every call.

struct Layout {
    std::size_t level_bytes = 4;
    std::size_t reason_count = 2;
    std::size_t reason_bytes = 100;
};

struct ResultPages {
    std::vector<std::int32_t> uuid_offsets, version_offsets, stamp_offsets, level_offsets;
    std::vector<char> uuid, version, stamp, level, reasons;
    std::vector<std::int64_t> k;
    std::vector<double> scores;  // five a row
    std::vector<std::uint8_t> can_send;
    std::vector<std::int32_t> reason_list_offsets, reason_offsets;
};

Layout g_layout;
ResultPages g_pages;
std::int64_t g_page_rows = 0;

// Sized for `rows` and every byte touched, so that timed calls never fault a page in.
void size_pages(std::int64_t rows) {
    const auto n = static_cast<std::size_t>(rows);
    ResultPages& p = g_pages;
    for (auto* offsets : {&p.uuid_offsets, &p.version_offsets, &p.stamp_offsets, &p.level_offsets,
                          &p.reason_list_offsets}) {
        offsets->assign(n + 1, 0);
    }
    p.reason_offsets.assign(n * g_layout.reason_count + 1, 0);
    p.uuid.assign(n * 16, 0);
    p.version.assign(n * 3, 0);
    p.stamp.assign(n * 35, 0);
    p.level.assign(n * g_layout.level_bytes, 0);
    p.reasons.assign(n * g_layout.reason_bytes, 0);
    p.k.assign(n, 0);
    p.scores.assign(n * 5, 0.0);
    p.can_send.assign(n / 8 + 1, 0);
    g_page_rows = rows;
}

constexpr std::string_view kStamp = "2027-01-01T00:00:00.000000000+00:00";
constexpr char kFiller[] =
    "k-anonymity score (1) below threshold (5)l-diversity score (1.00) below threshold (3)"
    "Reconstruction risk (0.439) above threshold (0.15)High rarity index (0.84) - trade profile "
    "is unusually specific";

// What a row's result holds beside the texts every row shares.
struct RowResult {
    std::array<char, 16> uuid{};
    std::int64_t k = 0;
    std::array<double, 5> scores{};
    bool can_send = false;
};

void write_result(std::int64_t row, const RowResult& result) {
    const auto r = static_cast<std::size_t>(row);
    ResultPages& p = g_pages;
    std::memcpy(p.uuid.data() + r * 16, result.uuid.data(), 16);
    p.uuid_offsets[r + 1] = static_cast<std::int32_t>((r + 1) * 16);
    std::memcpy(p.version.data() + r * 3, "1.0", 3);
    p.version_offsets[r + 1] = static_cast<std::int32_t>((r + 1) * 3);
    std::memcpy(p.stamp.data() + r * 35, kStamp.data(), 35);
    p.stamp_offsets[r + 1] = static_cast<std::int32_t>((r + 1) * 35);
    p.k[r] = result.k;
    std::memcpy(p.scores.data() + r * 5, result.scores.data(), sizeof result.scores);
    const std::size_t level = g_layout.level_bytes;
    std::memcpy(p.level.data() + r * level, "critical", level);
    p.level_offsets[r + 1] = static_cast<std::int32_t>((r + 1) * level);
    const auto bit = static_cast<std::uint8_t>(1U << (r % 8));
    p.can_send[r / 8] = static_cast<std::uint8_t>(result.can_send ? p.can_send[r / 8] | bit
                                                                  : p.can_send[r / 8] & ~bit);
    const std::size_t count = g_layout.reason_count;
    const std::size_t bytes = g_layout.reason_bytes;
    p.reason_list_offsets[r + 1] = static_cast<std::int32_t>((r + 1) * count);
    std::memcpy(p.reasons.data() + r * bytes, kFiller, bytes);
    for (std::size_t i = 1; i <= count; ++i) {
        p.reason_offsets[r * count + i] = static_cast<std::int32_t>(r * bytes + i * bytes / count);
    }
}

// ---------------------------------------------------------------------------------------------
// The fingerprint: compact JSON of the nine fields in the engine's order, SHA-256, 16 hex digits.

EVP_MD* g_sha256 = nullptr;
EVP_MD_CTX* g_digest = nullptr;

// The benchmark's texts need no JSON escaping; the script checks the texts against its own.
std::size_t compact_json(std::int64_t row, char* out) {
    char* at = out;
    *at++ = '{';
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (f > 0) *at++ = ',';
        *at++ = '"';
        std::memcpy(at, kFieldNames[f].data(), kFieldNames[f].size());
        at += kFieldNames[f].size();
        *at++ = '"';
        *at++ = ':';
        if (is_int_field(f)) {
            at = std::to_chars(at, at + 24, g_columns[f].number(row)).ptr;
        } else {
            const std::string_view value = g_columns[f].text(row);
            *at++ = '"';
            std::memcpy(at, value.data(), value.size());
            at += value.size();
            *at++ = '"';
        }
    }
    *at++ = '}';
    return static_cast<std::size_t>(at - out);
}

// The longest text a row can make, from its columns' longest values.
std::size_t g_text_capacity = 0;

bool fingerprint(std::int64_t row, std::vector<char>& text, std::array<char, 16>& hex) {
    const std::size_t size = compact_json(row, text.data());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestInit_ex2(g_digest, g_sha256, nullptr) != 1 ||
        EVP_DigestUpdate(g_digest, text.data(), size) != 1 ||
        EVP_DigestFinal_ex(g_digest, digest, &digest_size) != 1) {
        return false;
    }
    constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return true;
}

RowResult constant_result() {
    RowResult result;
    result.k = 1;
    result.scores = {1.0, 0.3, 0.48, 0.17, 0.44};
    return result;
}

// ---------------------------------------------------------------------------------------------
// The repeated rows' table: open addressing over the rows' keys. A key is the row's nine values
// packed (each text with its length, each integer in eight bytes), kept once in an arena beside
// the result of its first row. Slots hold a key's hash and its entry's number, sixteen bytes,
// and the rows are probed a block at a time, each row's slot fetched ahead of its probe.

struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;  // entry number + 1; 0 when the slot is empty
    std::uint32_t unused = 0;
};

struct Entry {
    std::size_t key_at = 0;
    std::size_t key_size = 0;
    RowResult result;
};

std::vector<Slot> g_slots;
std::vector<Entry> g_entries;
std::vector<char> g_keys;

void forget_rows() {
    g_slots.clear();
    g_entries.clear();
    g_keys.clear();
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 32);
}

std::uint64_t key_hash(const char* key, std::size_t size) {
    std::uint64_t h = size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key + i, 8);
        h = mix(h, word);
    }
    std::uint64_t tail = 0;
    if (i < size) std::memcpy(&tail, key + i, size - i);
    h = mix(h, tail);
    return h ^ (h >> 29);
}

// The longest packed key a row can make, from its columns' longest values.
std::size_t g_key_capacity = 0;

std::size_t packed_key(std::int64_t row, char* out) {
    char* at = out;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (is_int_field(f)) {
            const std::int64_t value = g_columns[f].number(row);
            std::memcpy(at, &value, 8);
            at += 8;
        } else {
            const std::string_view value = g_columns[f].text(row);
            const auto size = static_cast<std::uint32_t>(value.size());
            std::memcpy(at, &size, 4);
            std::memcpy(at + 4, value.data(), value.size());
            at += 4 + value.size();
        }
    }
    return static_cast<std::size_t>(at - out);
}

void grow_slots() {
    std::vector<Slot> old;
    old.swap(g_slots);
    g_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = g_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.entry == 0) continue;
        std::size_t at = slot.hash & mask;
        while (g_slots[at].entry != 0) at = (at + 1) & mask;
        g_slots[at] = slot;
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

bool get_buffer(PyObject* source, Py_buffer& view) {
    return PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) == 0;
}

// bind(rows, columns): columns is a sequence of nine (offsets or values, data or None, offset).
PyObject* bind(PyObject*, PyObject* args) {
    Py_ssize_t rows = 0;
    PyObject* columns = nullptr;
    if (!PyArg_ParseTuple(args, "nO", &rows, &columns)) return nullptr;
    if (!PyList_Check(columns) || PyList_GET_SIZE(columns) != kFieldCount || rows < 0) {
        PyErr_SetString(PyExc_ValueError, "bind() takes a row count and a list of nine columns");
        return nullptr;
    }
    release_table();
    forget_rows();
    std::size_t capacity = 2;
    std::size_t key_capacity = 0;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        PyObject* offsets = nullptr;
        PyObject* data = nullptr;
        Py_ssize_t offset = 0;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(columns, static_cast<Py_ssize_t>(f)), "OOn", &offsets,
                              &data, &offset)) {
            release_table();
            return nullptr;
        }
        Column& column = g_columns[f];
        if (!get_buffer(offsets, column.offsets)) {
            release_table();
            return nullptr;
        }
        column.bound = true;
        column.offset = offset;
        const auto needed = (offset + rows + (is_int_field(f) ? 0 : 1)) *
                            static_cast<Py_ssize_t>(is_int_field(f) ? 8 : 4);
        if (column.offsets.len < needed ||
            (!is_int_field(f) && (data == Py_None || !get_buffer(data, column.data)))) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a column is too short");
            release_table();
            return nullptr;
        }
        capacity += kFieldNames[f].size() + 4;
        if (is_int_field(f)) {
            capacity += 21;
            key_capacity += 8;
        } else {
            std::int32_t longest = 0;
            for (Py_ssize_t row = 0; row < rows; ++row) {
                const auto* at = static_cast<const std::int32_t*>(column.offsets.buf) + offset;
                if (at[row] < 0 || at[row + 1] < at[row] || at[row + 1] > column.data.len) {
                    PyErr_SetString(PyExc_ValueError, "a text column's offsets are out of range");
                    release_table();
                    return nullptr;
                }
                longest = std::max(longest, at[row + 1] - at[row]);
            }
            capacity += static_cast<std::size_t>(longest) + 2;
            key_capacity += static_cast<std::size_t>(longest) + 4;
        }
    }
    g_rows = rows;
    g_text_capacity = capacity;
    g_key_capacity = key_capacity;
    if (g_page_rows < rows) size_pages(rows);
    Py_RETURN_NONE;
}

// layout(level_bytes, reason_count, reason_bytes): the result texts' bytes per row.
PyObject* layout(PyObject*, PyObject* args) {
    Py_ssize_t level = 0, count = 0, bytes = 0;
    if (!PyArg_ParseTuple(args, "nnn", &level, &count, &bytes)) return nullptr;
    if (level < 0 || level > 8 || count < 1 || bytes < count ||
        bytes >= static_cast<Py_ssize_t>(sizeof kFiller)) {
        PyErr_SetString(PyExc_ValueError, "layout() out of range");
        return nullptr;
    }
    g_layout = {static_cast<std::size_t>(level), static_cast<std::size_t>(count),
                static_cast<std::size_t>(bytes)};
    size_pages(std::max<std::int64_t>(g_rows, 1));
    Py_RETURN_NONE;
}

PyObject* digest_failed() {
    PyErr_SetString(PyExc_RuntimeError, "SHA-256 digest failed");
    return nullptr;
}

PyObject* distinct(PyObject*, PyObject*) {
    std::vector<char> text(g_text_capacity);
    RowResult result = constant_result();
    for (std::int64_t row = 0; row < g_rows; ++row) {
        if (!fingerprint(row, text, result.uuid)) return digest_failed();
        write_result(row, result);
    }
    return PyLong_FromLongLong(g_rows);
}

constexpr std::int64_t kBlock = 32;

PyObject* repeated(PyObject*, PyObject*) {
    std::vector<char> text(g_text_capacity);
    std::vector<char> keys(static_cast<std::size_t>(kBlock) * g_key_capacity);
    std::array<std::size_t, kBlock> sizes{};
    std::array<std::uint64_t, kBlock> hashes{};
    std::int64_t misses = 0;
    for (std::int64_t first = 0; first < g_rows; first += kBlock) {
        const std::int64_t n = std::min(kBlock, g_rows - first);
        while ((g_entries.size() + static_cast<std::size_t>(n)) * 2 > g_slots.size()) grow_slots();
        const std::size_t mask = g_slots.size() - 1;
        for (std::int64_t i = 0; i < n; ++i) {
            char* const key = keys.data() + static_cast<std::size_t>(i) * g_key_capacity;
            const auto b = static_cast<std::size_t>(i);
            sizes[b] = packed_key(first + i, key);
            hashes[b] = key_hash(key, sizes[b]);
            __builtin_prefetch(&g_slots[hashes[b] & mask]);
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const auto b = static_cast<std::size_t>(i);
            const char* const key = keys.data() + b * g_key_capacity;
            std::size_t at = hashes[b] & mask;
            for (;; at = (at + 1) & mask) {
                const Slot& slot = g_slots[at];
                if (slot.entry == 0) break;
                if (slot.hash != hashes[b]) continue;
                const Entry& entry = g_entries[slot.entry - 1];
                if (entry.key_size == sizes[b] &&
                    std::memcmp(g_keys.data() + entry.key_at, key, sizes[b]) == 0) {
                    break;
                }
            }
            Slot& slot = g_slots[at];
            if (slot.entry == 0) {
                Entry entry{g_keys.size(), sizes[b], constant_result()};
                if (!fingerprint(first + i, text, entry.result.uuid)) return digest_failed();
                g_keys.insert(g_keys.end(), key, key + sizes[b]);
                g_entries.push_back(entry);
                slot.hash = hashes[b];
                slot.entry = static_cast<std::uint32_t>(g_entries.size());
                ++misses;
            }
            write_result(first + i, g_entries[slot.entry - 1].result);
        }
    }
    return PyLong_FromLongLong(misses);
}

PyObject* forget(PyObject*, PyObject*) {
    forget_rows();
    Py_RETURN_NONE;
}

// uuid(row): the fingerprint the last call wrote for the row.
PyObject* uuid(PyObject*, PyObject* arg) {
    const Py_ssize_t row = PyLong_AsSsize_t(arg);
    if (row == -1 && PyErr_Occurred()) return nullptr;
    if (row < 0 || row >= g_rows) {
        PyErr_SetString(PyExc_IndexError, "row out of range");
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(g_pages.uuid.data() + row * 16, 16);
}

// text(row): the compact JSON text hashed for the row.
PyObject* text(PyObject*, PyObject* arg) {
    const Py_ssize_t row = PyLong_AsSsize_t(arg);
    if (row == -1 && PyErr_Occurred()) return nullptr;
    if (row < 0 || row >= g_rows) {
        PyErr_SetString(PyExc_IndexError, "row out of range");
        return nullptr;
    }
    std::vector<char> out(g_text_capacity);
    const std::size_t size = compact_json(row, out.data());
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(size));
}

// The bytes a row's result takes in the pages, as Arrow would count them.
PyObject* row_bytes(PyObject*, PyObject*) {
    const std::size_t per_row = 16 + 3 + 35 + g_layout.level_bytes + g_layout.reason_bytes + 5 * 4 +
                                4 * g_layout.reason_count + 8 + 5 * 8;
    return PyFloat_FromDouble(static_cast<double>(per_row) + 0.125);
}

PyMethodDef g_methods[] = {
    {"bind", bind, METH_VARARGS, "Binds the nine columns of a table's rows"},
    {"layout", layout, METH_VARARGS, "Sets the result texts' bytes per row"},
    {"distinct", distinct, METH_NOARGS, "Fingerprints and writes every row; gives the rows"},
    {"repeated", repeated, METH_NOARGS, "Probes and writes every row; gives the rows hashed"},
    {"forget", forget, METH_NOARGS, "Empties the repeated rows' table"},
    {"uuid", uuid, METH_O, "The fingerprint written for a row"},
    {"text", text, METH_O, "The compact JSON text of a row"},
    {"row_bytes", row_bytes, METH_NOARGS, "Result bytes written per row"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_columnar_floor",
    "Floor of the columnar path",
    -1,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_columnar_floor() {
    g_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    g_digest = EVP_MD_CTX_new();
    if (g_sha256 == nullptr || g_digest == nullptr) {
        PyErr_SetString(PyExc_ImportError, "OpenSSL's SHA-256 could not be fetched");
        return nullptr;
    }
    return PyModule_Create(&g_module);
}
