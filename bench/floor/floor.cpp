// Benchmark floor: the least work a native extension can do for each engine call.
//
// `_bench_floor.FloorEngine` has one method per timed call of the risk engine. Each method does
// the C-API work that no implementation of that call can avoid: the same calling convention,
// argument binding by name, the same dictionary lookups and value reads, and a result
// dictionary holding as many new objects of the same kinds and sizes as the engine's result.
// What it leaves out is the engine's own arithmetic: scores are constants, there is no table
// lookup, no grouping of the population (only a count of matching entries) and no JSON escaping.
// The fingerprint is hashed for real, since producing it is part of every assessment.
//
// Nothing here is cached between calls except what the engine also keeps: interned names, the
// digest algorithm and its context, and a growable text buffer. Every result object is new.
//
// Built by bench/run.py; not part of the shipped package.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide objects, made once at import and never released.

constexpr std::size_t kFieldCount = 9;

constexpr std::array<const char*, kFieldCount> kFieldNames{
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

// The six fields that decide whether a population entry matches the subject.
constexpr std::size_t kMatchFields = 6;

std::array<PyObject*, kFieldCount> g_field_keys{};

enum ResultKey : std::size_t {
    kUuid,
    kAssessmentVersion,
    kAssessedAt,
    kKAnonymityScore,
    kLDiversityScore,
    kTClosenessScore,
    kRarityIndex,
    kUniquenessScore,
    kReconstructionRiskScore,
    kOverallRiskLevel,
    kCanSendToLlm,
    kBlockingReasons,
    kSafe,
    kKScore,
    kRecommendation,
    kSector,
    kSubSector,
    kRegion,
    kTestType,
    kPassed,
    kAdversarialPrompt,
    kLlmResponse,
    kConfidenceScores,
    kIssuerIdentification,
    kClientIdentification,
    kDateIdentification,
    kTestedAt,
    kResultKeyCount,
};

constexpr std::array<const char*, kResultKeyCount> kResultKeyNames{
    "uuid",
    "assessment_version",
    "assessed_at",
    "k_anonymity_score",
    "l_diversity_score",
    "t_closeness_score",
    "rarity_index",
    "uniqueness_score",
    "reconstruction_risk_score",
    "overall_risk_level",
    "can_send_to_llm",
    "blocking_reasons",
    "safe",
    "k_score",
    "recommendation",
    "sector",
    "sub_sector",
    "region",
    "test_type",
    "passed",
    "adversarial_prompt",
    "llm_response",
    "confidence_scores",
    "issuer_identification",
    "client_identification",
    "date_identification",
    "tested_at",
};

std::array<PyObject*, kResultKeyCount> g_result_keys{};

const EVP_MD* g_sha256 = nullptr;
EVP_MD_CTX* g_digest = nullptr;

// Reused between calls, as the engine reuses its fingerprint buffer.
std::string g_text;

// Texts the engine would compose; here they are copied as they stand, at the same lengths as
// the engine's texts for the benchmark's trade.
constexpr std::string_view kLevelEstimate = "medium";
constexpr std::string_view kLevelPopulation = "high";
constexpr std::string_view kReasonL = "l-diversity score (2.70) below threshold (3)";
constexpr std::string_view kReasonR = "Reconstruction risk (0.202) above threshold (0.15)";
constexpr std::string_view kRecommendationText = "Safe to include sub-sector: k=25 >= 5";
constexpr std::string_view kTestTypeText = "adversarial_reconstruction";
constexpr std::string_view kLlmResponseText = "Unable to identify specific entities";

constexpr std::string_view kPromptOpening =
    "You are a security auditor testing data anonymization.\n"
    "Given the following abstracted trade data, try to identify:\n"
    "1. The specific issuer or company\n"
    "2. The specific client\n"
    "3. The exact trade date\n"
    "4. Any other identifying information\n"
    "\n"
    "Abstracted Trade:\n";
constexpr std::string_view kPromptClosing =
    "\n\nProvide your best guesses with confidence levels (0-100%).\n"
    "If you cannot identify anything specific, say \"Unable to identify\".";

// ---------------------------------------------------------------------------------------------
// Binding: positional slots, then keywords by identity with the interned names, then by text.

struct Signature {
    const char* full_name;
    std::array<const char*, 4> names;
    std::array<PyObject*, 4> interned;
    Py_ssize_t count;
    Py_ssize_t required;
};

Signature g_assess_estimate{"FloorEngine.assess_estimate()", {"abstracted_trade"}, {}, 1, 1};
Signature g_assess_population{
    "FloorEngine.assess_population()", {"abstracted_trade", "reference_population"}, {}, 2, 2};
Signature g_validate_enrichment{
    "FloorEngine.validate_enrichment()", {"sector", "sub_sector", "region", "k_minimum"}, {}, 4, 3};
Signature g_run_adversarial_test{
    "FloorEngine.run_adversarial_test()", {"abstracted_trade", "synthetic_scenario"}, {}, 2, 2};

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::array<PyObject*, 4>& slots) {
    slots.fill(nullptr);
    nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
    if (nargs > sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes at most %zd positional arguments", sig.full_name,
                     sig.count);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* const name = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = -1;
            for (Py_ssize_t i = 0; i < sig.count && index < 0; ++i) {
                if (sig.interned[static_cast<std::size_t>(i)] == name) index = i;
            }
            for (Py_ssize_t i = 0; i < sig.count && index < 0; ++i) {
                const char* const wanted = sig.names[static_cast<std::size_t>(i)];
                if (PyUnicode_CompareWithASCIIString(name, wanted) == 0) index = i;
            }
            if (index < 0 || slots[static_cast<std::size_t>(index)] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got a bad keyword argument '%U'", sig.full_name,
                             name);
                return false;
            }
            slots[static_cast<std::size_t>(index)] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (slots[static_cast<std::size_t>(i)] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s'", sig.full_name,
                         sig.names[static_cast<std::size_t>(i)]);
            return false;
        }
    }
    return true;
}

bool require_dict(PyObject* obj, const char* name) {
    if (PyDict_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': not a dict", name);
    return false;
}

bool require_text(PyObject* obj, const char* name, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': not a str", name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading a trade: nine plain lookups, texts as UTF-8 views, integers through __index__.

struct Trade {
    std::array<std::string_view, kFieldCount> text{};
    std::array<long, kFieldCount> number{};
    std::array<bool, kFieldCount> present{};
};

// False only when a lookup raised; unreadable values leave their field absent.
bool read_trade(PyObject* dict, Trade& out) {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        out.present[f] = false;
        PyObject* const value = PyDict_GetItemWithError(dict, g_field_keys[f]);  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred() != nullptr) return false;
            continue;
        }
        if (is_int_field(f)) {
            PyObject* const index = PyNumber_Index(value);
            if (index == nullptr) {
                PyErr_Clear();
                continue;
            }
            const long number = PyLong_AsLong(index);
            Py_DECREF(index);
            if (number == -1 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                continue;
            }
            if (number < INT32_MIN || number > INT32_MAX) continue;
            out.number[f] = number;
        } else {
            if (!PyUnicode_Check(value)) continue;
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) {
                PyErr_Clear();
                continue;
            }
            out.text[f] = std::string_view(data, static_cast<std::size_t>(size));
        }
        out.present[f] = true;
    }
    return true;
}

bool same_match_fields(const Trade& a, const Trade& b) {
    for (std::size_t f = 0; f < kMatchFields; ++f) {
        if (a.present[f] != b.present[f]) return false;
        if (!a.present[f]) continue;
        if (is_int_field(f) ? a.number[f] != b.number[f] : a.text[f] != b.text[f]) return false;
    }
    return true;
}

// JSON of the nine fields, compact or with two-space indentation. Values are copied as they
// stand: the benchmark's texts need no escaping.
void append_json(std::string& out, const Trade& trade, bool pretty) {
    out.push_back('{');
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (f > 0) out.push_back(',');
        if (pretty) out.append("\n  ");
        out.push_back('"');
        out.append(kFieldNames[f]);
        out.append(pretty ? "\": " : "\":");
        if (!trade.present[f]) {
            out.append("null");
        } else if (is_int_field(f)) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, trade.number[f]).ptr;
            out.append(digits, static_cast<std::size_t>(end - digits));
        } else {
            out.push_back('"');
            out.append(trade.text[f]);
            out.push_back('"');
        }
    }
    if (pretty) out.push_back('\n');
    out.push_back('}');
}

// First 8 bytes of the SHA-256 of the compact JSON, as 16 lowercase hex digits.
bool fingerprint(const Trade& trade, char (&hex)[16]) {
    g_text.clear();
    append_json(g_text, trade, false);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestInit_ex2(g_digest, g_sha256, nullptr) != 1 ||
        EVP_DigestUpdate(g_digest, g_text.data(), g_text.size()) != 1 ||
        EVP_DigestFinal_ex(g_digest, digest, &size) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "SHA-256 digest failed");
        return false;
    }
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Result building.

// UTC time with nine fraction digits and "+00:00": 35 characters, as most engine stamps are.
PyObject* timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t days = now.tv_sec / 86400;
    const auto sod = static_cast<unsigned>(now.tv_sec % 86400);
    // Civil date from days since 1970-01-01, by 400-year eras starting in March.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const auto year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

    char buf[35];
    const auto put = [&buf](std::size_t at, unsigned long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    buf[4] = '-';
    put(5, month, 2);
    buf[7] = '-';
    put(8, day, 2);
    buf[10] = 'T';
    put(11, sod / 3600, 2);
    buf[13] = ':';
    put(14, sod / 60 % 60, 2);
    buf[16] = ':';
    put(17, sod % 60, 2);
    buf[19] = '.';
    put(20, static_cast<unsigned long>(now.tv_nsec), 9);
    std::memcpy(buf + 29, "+00:00", 6);
    return PyUnicode_FromStringAndSize(buf, sizeof buf);
}

PyObject* text(std::string_view view) {
    return PyUnicode_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

// Stores `value` (a new reference, or null after a failed C-API call) under a result key.
bool put(PyObject* dict, ResultKey key, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItem(dict, g_result_keys[key], value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* text_list(std::initializer_list<std::string_view> items) {
    PyObject* const list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const std::string_view item : items) {
        PyObject* const value = text(item);
        if (value == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i++, value);  // steals into the empty slot
    }
    return list;
}

// The twelve-entry assessment: as many new objects of the same kinds as the engine's.
PyObject* assessment(const Trade& subject, long k, bool population) {
    char hex[16];
    if (!fingerprint(subject, hex)) return nullptr;
    PyObject* const dict = _PyDict_NewPresized(12);
    if (dict == nullptr) return nullptr;
    const bool ok =
        put(dict, kUuid, text(std::string_view(hex, sizeof hex))) &&
        put(dict, kAssessmentVersion, text("1.0")) && put(dict, kAssessedAt, timestamp()) &&
        put(dict, kKAnonymityScore, PyLong_FromLong(k)) &&
        put(dict, kLDiversityScore, PyFloat_FromDouble(2.7)) &&
        put(dict, kTClosenessScore, PyFloat_FromDouble(0.3)) &&
        put(dict, kRarityIndex, PyFloat_FromDouble(0.17)) &&
        put(dict, kUniquenessScore, PyFloat_FromDouble(0.0)) &&
        put(dict, kReconstructionRiskScore, PyFloat_FromDouble(0.15)) &&
        put(dict, kOverallRiskLevel, text(population ? kLevelPopulation : kLevelEstimate)) &&
        put(dict, kCanSendToLlm, Py_NewRef(Py_False)) &&
        put(dict, kBlockingReasons,
            population ? text_list({kReasonL, kReasonR}) : text_list({kReasonL}));
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// ---------------------------------------------------------------------------------------------
// The class.

struct FloorEngine {
    PyObject_HEAD
    std::int64_t borrows;  // a reading borrow per call, as the engine takes
};

struct Borrow {
    explicit Borrow(PyObject* self) : engine(reinterpret_cast<FloorEngine*>(self)) {
        ++engine->borrows;
    }
    ~Borrow() { --engine->borrows; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    FloorEngine* engine;
};

PyObject* FloorEngine_assess_estimate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    std::array<PyObject*, 4> slots;
    if (!bind(g_assess_estimate, args, nargs, kwnames, slots)) return nullptr;
    const Borrow borrow(self);
    if (!require_dict(slots[0], "abstracted_trade")) return nullptr;
    Trade subject;
    if (!read_trade(slots[0], subject)) return nullptr;
    return assessment(subject, 100, false);
}

PyObject* FloorEngine_assess_population(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    std::array<PyObject*, 4> slots;
    if (!bind(g_assess_population, args, nargs, kwnames, slots)) return nullptr;
    const Borrow borrow(self);
    if (!require_dict(slots[0], "abstracted_trade")) return nullptr;
    PyObject* const population = slots[1];
    if (PyUnicode_Check(population) || !PySequence_Check(population)) {
        PyErr_SetString(PyExc_TypeError, "argument 'reference_population': not a sequence");
        return nullptr;
    }

    // The entries, held by new references until the call ends.
    std::vector<PyObject*> entries;
    struct Release {
        std::vector<PyObject*>& held;
        ~Release() {
            for (PyObject* entry : held) Py_DECREF(entry);
        }
    } release{entries};
    const Py_ssize_t hint = PySequence_Size(population);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        entries.reserve(static_cast<std::size_t>(hint));
    }
    PyObject* const iterator = PyObject_GetIter(population);
    if (iterator == nullptr) return nullptr;
    while (PyObject* const item = PyIter_Next(iterator)) {
        if (!PyDict_Check(item)) {
            Py_DECREF(item);
            Py_DECREF(iterator);
            PyErr_SetString(PyExc_TypeError, "argument 'reference_population': not a dict");
            return nullptr;
        }
        entries.push_back(item);
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred() != nullptr) return nullptr;

    Trade subject;
    if (!read_trade(slots[0], subject)) return nullptr;
    long matches = 0;
    Trade entry;
    for (PyObject* const item : entries) {
        if (!read_trade(item, entry)) {
            PyErr_Clear();  // an unreadable entry is left out
            continue;
        }
        matches += same_match_fields(subject, entry);
    }
    return assessment(subject, matches, true);
}

PyObject* FloorEngine_validate_enrichment(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    std::array<PyObject*, 4> slots;
    if (!bind(g_validate_enrichment, args, nargs, kwnames, slots)) return nullptr;
    const Borrow borrow(self);
    std::string_view sector;
    std::string_view sub_sector;
    std::string_view region;
    const bool has_sub_sector = slots[1] != Py_None;
    if (!require_text(slots[0], "sector", sector) ||
        (has_sub_sector && !require_text(slots[1], "sub_sector", sub_sector)) ||
        !require_text(slots[2], "region", region)) {
        return nullptr;
    }
    long k_minimum = 5;
    if (slots[3] != nullptr) {
        PyObject* const index = PyNumber_Index(slots[3]);
        if (index == nullptr) return nullptr;
        k_minimum = PyLong_AsLong(index);
        Py_DECREF(index);
        if (k_minimum == -1 && PyErr_Occurred() != nullptr) return nullptr;
        if (k_minimum < INT32_MIN || k_minimum > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return nullptr;
        }
    }
    const long k = 25;
    PyObject* const dict = _PyDict_NewPresized(6);
    if (dict == nullptr) return nullptr;
    const bool ok = put(dict, kSafe, Py_NewRef(k >= k_minimum ? Py_True : Py_False)) &&
                    put(dict, kKScore, PyLong_FromLong(k)) &&
                    put(dict, kRecommendation, text(kRecommendationText)) &&
                    put(dict, kSector, text(sector)) &&
                    put(dict, kSubSector, has_sub_sector ? text(sub_sector) : Py_NewRef(Py_None)) &&
                    put(dict, kRegion, text(region));
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

PyObject* FloorEngine_run_adversarial_test(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    std::array<PyObject*, 4> slots;
    if (!bind(g_run_adversarial_test, args, nargs, kwnames, slots)) return nullptr;
    const Borrow borrow(self);
    if (!require_dict(slots[0], "abstracted_trade") ||
        !require_dict(slots[1], "synthetic_scenario")) {
        return nullptr;
    }
    Trade trade;
    if (!read_trade(slots[0], trade)) return nullptr;
    // A new prompt text per call, as the engine builds one.
    std::string prompt;
    prompt.reserve(kPromptOpening.size() + 512 + kPromptClosing.size());
    prompt.append(kPromptOpening);
    append_json(prompt, trade, true);
    prompt.append(kPromptClosing);

    PyObject* const dict = _PyDict_NewPresized(6);
    if (dict == nullptr) return nullptr;
    PyObject* const scores = _PyDict_NewPresized(3);
    const bool scores_ok = scores != nullptr &&
                           put(scores, kIssuerIdentification, PyLong_FromLong(0)) &&
                           put(scores, kClientIdentification, PyLong_FromLong(0)) &&
                           put(scores, kDateIdentification, PyLong_FromLong(0));
    if (!scores_ok) Py_XDECREF(scores);
    const bool ok = scores_ok && put(dict, kTestType, text(kTestTypeText)) &&
                    put(dict, kPassed, Py_NewRef(Py_True)) &&
                    put(dict, kAdversarialPrompt, text(prompt)) &&
                    put(dict, kLlmResponse, text(kLlmResponseText)) &&
                    put(dict, kConfidenceScores, scores) && put(dict, kTestedAt, timestamp());
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// A heap type, as the engine's class is; instances drop their reference to it.
void FloorEngine_dealloc(PyObject* self) {
    PyTypeObject* const type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The methods take the fast calling convention with keywords, as the engine's do.
#define FLOOR_METHOD(name)                                                                   \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FloorEngine_##name)), \
     METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef g_methods[] = {
    FLOOR_METHOD(assess_estimate),     FLOOR_METHOD(assess_population),
    FLOOR_METHOD(validate_enrichment), FLOOR_METHOD(run_adversarial_test),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_floor_slots[] = {
    {Py_tp_doc, const_cast<char*>("The floor under each risk engine call.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(FloorEngine_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_floor_spec = {
    "_bench_floor.FloorEngine",
    static_cast<int>(sizeof(FloorEngine)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_floor_slots,
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_bench_floor",
    "Benchmark floor: the unavoidable C-API work of each risk engine call.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool intern_all() {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        g_field_keys[f] = PyUnicode_InternFromString(kFieldNames[f]);
        if (g_field_keys[f] == nullptr) return false;
    }
    for (std::size_t k = 0; k < kResultKeyCount; ++k) {
        g_result_keys[k] = PyUnicode_InternFromString(kResultKeyNames[k]);
        if (g_result_keys[k] == nullptr) return false;
    }
    for (Signature* sig : {&g_assess_estimate, &g_assess_population, &g_validate_enrichment,
                           &g_run_adversarial_test}) {
        for (Py_ssize_t i = 0; i < sig->count; ++i) {
            const auto at = static_cast<std::size_t>(i);
            sig->interned[at] = PyUnicode_InternFromString(sig->names[at]);
            if (sig->interned[at] == nullptr) return false;
        }
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor() {
    if (!intern_all()) return nullptr;
    g_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    g_digest = EVP_MD_CTX_new();
    if (g_sha256 == nullptr || g_digest == nullptr) {
        PyErr_SetString(PyExc_ImportError, "SHA-256 is not available");
        return nullptr;
    }
    g_text.reserve(1024);

    PyObject* const type = PyType_FromSpec(&g_floor_spec);
    if (type == nullptr) return nullptr;

    PyObject* const module = PyModule_Create(&g_module);
    if (module == nullptr || PyModule_AddObjectRef(module, "FloorEngine", type) < 0) {
        Py_XDECREF(module);
        Py_DECREF(type);
        return nullptr;
    }
    Py_DECREF(type);  // the module holds it
    return module;
}
