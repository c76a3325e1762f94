// The Screener heap type: assessments of trades against a population index, or estimated.
#include "screen/screener_type.hpp"

#include <new>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "engine/input_problems.hpp"
#include "engine/json_lines.hpp"
#include "python/bind.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/result.hpp"
#include "screen/arrow.hpp"
#include "screen/entry.hpp"
#include "screen/explain.hpp"
#include "screen/index_type.hpp"
#include "screen/problems.hpp"

namespace screen {

using py::check_new;
using py::convert_argument;
using py::PyErrAlreadySet;

namespace {

struct ScreenerObject {
    PyObject_HEAD
    engine::RiskEngine engine;
    PyObject* index;   // owned; null to score in estimate mode
    KeptScorers kept;  // what assess_arrow's last call remembered, for the next
};

PyObject* g_screener_type = nullptr;

py::Signature kNewSignature{
    .full_name = "Screener.__new__()",
    .names = {"index", "k_threshold", "l_threshold", "reconstruction_threshold", "require_fields",
              "strict"},
    .count = 6,
    .required = 0,
    .keyword_only = 5,
};
py::Signature kAssessSignature{
    .full_name = "Screener.assess()",
    .names = {"trade", "input_problems", nullptr, nullptr},
    .count = 2,
    .required = 1,
    .keyword_only = 1,
};
py::Signature kAssessManySignature{
    .full_name = "Screener.assess_many()",
    .names = {"trades", "input_problems", nullptr, nullptr},
    .count = 2,
    .required = 1,
    .keyword_only = 1,
};

py::Signature kAssessArrowSignature{
    .full_name = "Screener.assess_arrow()",
    .names = {"data", "threads", "input_problems", nullptr},
    .count = 3,
    .required = 1,
    .keyword_only = 2,
};
py::Signature kAssessJsonLinesSignature{
    .full_name = "Screener.assess_json_lines()",
    .names = {"data", "first_line", "id_field", "input_problems"},
    .count = 4,
    .required = 2,
    .keyword_only = 2,
};
py::Signature kExplainSignature{
    .full_name = "Screener.explain()",
    .names = {"trade", "input_problems", nullptr, nullptr},
    .count = 2,
    .required = 1,
    .keyword_only = 1,
};
py::Signature kExplainManySignature{
    .full_name = "Screener.explain_many()",
    .names = {"trades", "input_problems", nullptr, nullptr},
    .count = 2,
    .required = 1,
    .keyword_only = 1,
};

ScreenerObject* as_screener(PyObject* self) { return reinterpret_cast<ScreenerObject*>(self); }

// The assessment of a trade already read from its scores alone.
Ref assess_counted(ScreenerObject* screener, const engine::TradeView& subject);

// The assessment of a trade already read, as RiskEngineCore.assess_risk gives it with the
// indexed population (or with none), blocked by a strict screener for its input problems.
Ref assess_read(ScreenerObject* screener, const engine::TradeView& subject,
                const engine::InputProblems* problems) {
    Ref assessment = assess_counted(screener, subject);
    if (problems != nullptr && engine::blocks_for_problems(screener->engine, *problems)) {
        block_assessment(assessment, *problems);
    }
    return assessment;
}

Ref assess_counted(ScreenerObject* screener, const engine::TradeView& subject) {
    if (screener->index == nullptr) {
        return py::assess_subject(subject, std::nullopt, screener->engine);
    }
    const engine::PopulationIndex& index =
        prepared_index(reinterpret_cast<IndexObject*>(screener->index));
    // The call's own key buffer: a buffer kept per thread would be made lazily on a thread's
    // first call, where running out of memory cannot be reported.
    std::string scratch;
    // The fingerprint is taken while the memory of the lookup is fetched.
    const auto query = index.begin_counts(subject, scratch);
    const engine::Fingerprint fingerprint = engine::trade_fingerprint(subject);
    return py::assess_subject(subject, index.end_counts(query, scratch), fingerprint,
                              screener->engine);
}

// The explanation of a trade already read: its assessment, and the engine's account of it
// from the counts of every withheld release.
// Under strict, a trade blocked for its input problems has its remedies widened to match.
Ref explain_read(ScreenerObject* screener, const engine::TradeView& subject,
                 const engine::InputProblems* problems) {
    Ref assessment = assess_read(screener, subject, problems);
    engine::WithheldCounts* counts = nullptr;
    if (screener->index != nullptr) {
        counts = &reinterpret_cast<IndexObject*>(screener->index)->index.withheld_counts();
    }
    engine::Explanation explanation = engine::explain(subject, counts, screener->engine);
    if (problems != nullptr && engine::blocks_for_problems(screener->engine, *problems)) {
        explanation.remedies = engine::widen_remedies(explanation.remedies, *problems);
    }
    return build_explanation(subject, explanation, std::move(assessment), screener->engine);
}

// Reads every dictionary of an iterable in turn and collects what `per_trade` makes of it; an
// item that is not a dictionary fails the call with its position. Signals are polled, so
// Ctrl-C ends a long or endless iterable whose items come from C.
template <class PerTrade>
Ref for_each_trade(PyObject* trades, PerTrade&& per_trade) {
    Ref iterator = convert_argument("trades", [&] { return check_new(PyObject_GetIter(trades)); });
    Ref results = check_new(PyList_New(0));
    py::FieldKeys keys;
    py::ReadTrade subject;
    py::SignalPoll signals;
    for (std::size_t position = 0;; ++position) {
        signals.step();
        // Iteration and item errors are argument errors; a raising lookup passes unchanged.
        Ref trade = convert_argument("trades", [&] {
            Ref item = Ref::steal(PyIter_Next(iterator.get()));
            if (!item && PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
            if (item && !PyDict_Check(item.get())) throw_not_dict_at(item.get(), position);
            return item;
        });
        if (!trade) break;
        if (position == 0) keys.learn_from(trade.get());
        if (!py::read_trade(trade.get(), keys, py::Reading::kWholeNumbers, subject))
            throw PyErrAlreadySet{};
        Ref result = per_trade(trade.get(), keys, subject.view);
        py::check(PyList_Append(results.get(), result.get()));
    }
    return results;
}

// What the screener makes of one trade already read: its assessment or its explanation, given
// its input problems when the screener is strict (null otherwise).
using PerTrade = Ref (*)(ScreenerObject*, const engine::TradeView&, const engine::InputProblems*);

// A flag argument: True or False only; false when not given.
bool flag_argument(const char* name, py::Borrowed value) {
    if (value == nullptr) return false;
    return convert_argument(name, [&] {
        if (!PyBool_Check(value)) py::throw_cannot_convert(value, "bool");
        return value.get() == Py_True;
    });
}

// What `Read` makes of a trade dictionary read into `subject`; with `listed`, as the pair
// (that, its input problems), the problems None where the screener lists none.
template <PerTrade Read>
Ref answer(ScreenerObject* screener, py::Borrowed trade, const py::FieldKeys& keys,
           const engine::TradeView& subject, bool listed) {
    const engine::RiskEngine& engine = screener->engine;
    std::optional<engine::InputProblems> problems;
    if (engine.strict) problems = trade_problems(trade, keys, subject);
    Ref result = Read(screener, subject, problems ? &*problems : nullptr);
    if (!listed) return result;
    Ref list = Ref::newref(Py_None);
    if (engine::lists_input_problems(engine)) {
        list = text_list(engine::listed_input_problems(
            engine, problems ? *problems : engine::InputProblems{}, subject));
    }
    return check_new(PyTuple_Pack(2, result.get(), list.get()));
}

// `method(trade)`: one dictionary, read and passed to `Read`.
template <const py::Signature& Method, PerTrade Read>
Ref one_trade_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(Method, args, nargs, kwnames);
    PyObject* const trade = convert_argument("trade", [&] { return py::to_dict(bound[0]); });
    const bool listed = flag_argument("input_problems", bound[1]);
    const py::FieldKeys keys;
    py::ReadTrade subject;
    if (!py::read_trade(trade, keys, py::Reading::kWholeNumbers, subject)) throw PyErrAlreadySet{};
    return answer<Read>(as_screener(self), trade, keys, subject.view, listed);
}

// `method(trades)`: every dictionary of an iterable, each passed to `Read`, as a list.
template <const py::Signature& Method, PerTrade Read>
Ref many_trades_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(Method, args, nargs, kwnames);
    ScreenerObject* screener = as_screener(self);
    const bool listed = flag_argument("input_problems", bound[1]);
    return for_each_trade(bound[0],
                          [screener, listed](py::Borrowed trade, const py::FieldKeys& keys,
                                             const engine::TradeView& subject) {
                              return answer<Read>(screener, trade, keys, subject, listed);
                          });
}

Ref Screener_assess_arrow_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const py::BoundArguments bound = py::bind_fastcall(kAssessArrowSignature, args, nargs, kwnames);
    ScreenerObject* screener = as_screener(self);
    const bool listed = flag_argument("input_problems", bound[2]);
    return assess_arrow(screener->engine, reinterpret_cast<IndexObject*>(screener->index), bound[0],
                        bound[1], listed, screener->kept);
}

// The result lines of a text of JSON Lines and their counts, as a tuple (lines, trades,
// sendable, levels, reasons, given, other keys), or None where the engine leaves the text to
// the caller.
Ref screened_value(const engine::ScreenedLines& screened) {
    Ref lines = check_new(PyBytes_FromStringAndSize(
        screened.lines.data(), static_cast<Py_ssize_t>(screened.lines.size())));
    Ref levels = check_new(PyDict_New());
    for (const auto& [level, count] : screened.levels) {
        py::check(PyDict_SetItem(levels.get(), py::text_value(engine::risk_level_name(level)).get(),
                                 check_new(PyLong_FromSize_t(count)).get()));
    }
    Ref reasons = check_new(PyDict_New());
    for (const auto& [reason, count] : screened.reasons) {
        py::check(PyDict_SetItem(reasons.get(), py::text_value(reason).get(),
                                 check_new(PyLong_FromSize_t(count)).get()));
    }
    Ref given = check_new(PyDict_New());
    for (const auto& [fields, count] : screened.given) {
        py::check(PyDict_SetItem(given.get(), check_new(PyLong_FromUnsignedLong(fields)).get(),
                                 check_new(PyLong_FromSize_t(count)).get()));
    }
    Ref keys = check_new(PyTuple_New(static_cast<Py_ssize_t>(screened.other_keys.size())));
    for (std::size_t i = 0; i < screened.other_keys.size(); ++i) {
        PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i),
                         py::text_value(screened.other_keys[i]).release());
    }
    Ref trades = check_new(PyLong_FromSize_t(screened.trades));
    Ref sendable = check_new(PyLong_FromSize_t(screened.sendable));
    return check_new(PyTuple_Pack(7, lines.get(), trades.get(), sendable.get(), levels.get(),
                                  reasons.get(), given.get(), keys.get()));
}

Ref Screener_assess_json_lines_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    const py::BoundArguments bound =
        py::bind_fastcall(kAssessJsonLinesSignature, args, nargs, kwnames);
    const std::string_view text = bytes_argument("data", bound[0]);
    const std::size_t first_line = convert_argument("first_line", [&] {
        const Py_ssize_t value = PyLong_AsSsize_t(bound[1].get());
        if (value == -1 && PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
        if (value < 0) {
            PyErr_SetString(PyExc_ValueError, "a line number cannot be negative");
            throw PyErrAlreadySet{};
        }
        return static_cast<std::size_t>(value);
    });
    const std::string_view id_field =
        bound[2] == nullptr ? std::string_view("id")
                            : convert_argument("id_field", [&] { return py::to_text(bound[2]); });
    const bool input_problems = flag_argument("input_problems", bound[3]);
    ScreenerObject* screener = as_screener(self);
    engine::LineScreening how{
        .id_field = id_field, .input_problems = input_problems, .engine = &screener->engine};
    // The index is prepared and then held against change while the lock is released.
    std::optional<ReadGuard> guard;
    if (screener->index != nullptr) {
        auto* index = reinterpret_cast<IndexObject*>(screener->index);
        how.index = &prepared_index(index);
        guard.emplace(index);
    }
    std::optional<engine::ScreenedLines> screened;
    {
        WithoutInterpreterLock unlocked;
        screened = engine::screen_json_lines(text, first_line, how);
    }
    if (!screened) return Ref::newref(Py_None);
    return screened_value(*screened);
}

// The fields named by an iterable of field names (a str alone is refused: its letters are no
// names), as a mask; an unknown name is a ValueError.
engine::FieldMask required_fields(py::Borrowed names) {
    if (PyUnicode_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "expected an iterable of field names, not a str");
        throw PyErrAlreadySet{};
    }
    Ref iterator = check_new(PyObject_GetIter(names));
    engine::FieldMask mask = 0;
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        const std::string_view text = py::to_text(name.get());
        bool known = false;
        for (const engine::FieldInfo& info : engine::kFields) {
            if (info.name != text) continue;
            mask = static_cast<engine::FieldMask>(mask | engine::field_bit(info.field));
            known = true;
        }
        if (!known) {
            PyErr_Format(PyExc_ValueError, "unknown field name %R", name.get());
            throw PyErrAlreadySet{};
        }
    }
    if (PyErr_Occurred() != nullptr) throw PyErrAlreadySet{};
    return mask;
}

Ref Screener_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const py::BoundArguments bound = py::bind_tuple_dict(kNewSignature, args, kwargs);
    PyObject* index = nullptr;
    if (bound[0] != nullptr && bound[0] != Py_None) {
        index = convert_argument("index", [&] {
            if (!is_index(bound[0])) py::throw_cannot_convert(bound[0], "PopulationIndex");
            return bound[0];
        });
    }
    const std::int32_t k_threshold =
        bound[1] == nullptr
            ? engine::kDefaultKThreshold
            : convert_argument("k_threshold", [&] { return py::to_int32(bound[1]); });
    const double l_threshold =
        bound[2] == nullptr
            ? engine::kDefaultLThreshold
            : convert_argument("l_threshold", [&] { return py::to_double(bound[2]); });
    const double reconstruction_threshold =
        bound[3] == nullptr
            ? engine::kDefaultReconstructionThreshold
            : convert_argument("reconstruction_threshold", [&] { return py::to_double(bound[3]); });
    engine::RiskEngine value =
        engine::make_risk_engine(k_threshold, l_threshold, reconstruction_threshold);
    if (bound[4] != nullptr && bound[4] != Py_None) {
        value.required_fields =
            convert_argument("require_fields", [&] { return required_fields(bound[4]); });
    }
    value.strict = flag_argument("strict", bound[5]);

    Ref self = allocate(type);
    ScreenerObject* obj = as_screener(self.get());
    new (&obj->engine) engine::RiskEngine(std::move(value));
    obj->index = Ref::newref(index).release();
    new (&obj->kept) KeptScorers();
    return self;
}

Ref Screener_index_impl(PyObject* self) {
    PyObject* index = as_screener(self)->index;
    return Ref::newref(index != nullptr ? index : Py_None);
}

Ref Screener_require_fields_impl(PyObject* self) {
    const engine::FieldMask mask = as_screener(self)->engine.required_fields;
    Ref names = check_new(PyList_New(0));
    for (const engine::FieldInfo& info : engine::kFields) {
        if ((mask & engine::field_bit(info.field)) == 0) continue;
        Ref name = check_new(PyUnicode_FromStringAndSize(
            info.name.data(), static_cast<Py_ssize_t>(info.name.size())));
        py::check(PyList_Append(names.get(), name.get()));
    }
    return check_new(PyList_AsTuple(names.get()));
}

Ref Screener_strict_impl(PyObject* self) {
    return Ref::newref(as_screener(self)->engine.strict ? Py_True : Py_False);
}

Ref Screener_k_threshold_impl(PyObject* self) {
    return check_new(PyLong_FromLong(as_screener(self)->engine.k_threshold));
}

Ref Screener_l_threshold_impl(PyObject* self) {
    return check_new(PyFloat_FromDouble(as_screener(self)->engine.l_threshold));
}

Ref Screener_reconstruction_threshold_impl(PyObject* self) {
    return check_new(PyFloat_FromDouble(as_screener(self)->engine.reconstruction_threshold));
}

void Screener_dealloc(PyObject* self) noexcept {
    ScreenerObject* obj = as_screener(self);
    Ref index = Ref::steal(obj->index);  // released after the object is gone
    obj->kept.~KeptScorers();
    obj->engine.~RiskEngine();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Whether the thresholds can be met by any trade screened against the index; None without one.
Ref Screener_reachability_impl(PyObject* self) {
    ScreenerObject* screener = as_screener(self);
    if (screener->index == nullptr) return Ref::newref(Py_None);
    const engine::PopulationIndex& index =
        prepared_index(reinterpret_cast<IndexObject*>(screener->index));
    return build_reachability(engine::population_reachability(index, screener->engine));
}

PyMethodDef kMethods[] = {
    {"assess", as_cfunction(&fastcall_entry<one_trade_impl<kAssessSignature, assess_read>>),
     METH_FASTCALL | METH_KEYWORDS,
     "assess($self, trade, *, input_problems=False)\n--\n\n"
     "Risk assessment of one trade, as RiskEngineCore.assess_risk gives it with the indexed "
     "population (blocked for its input problems when strict); with input_problems, the pair "
     "(assessment, the trade's input problems or None)"},
    {"assess_many",
     as_cfunction(&fastcall_entry<many_trades_impl<kAssessManySignature, assess_read>>),
     METH_FASTCALL | METH_KEYWORDS,
     "assess_many($self, trades, *, input_problems=False)\n--\n\n"
     "The assessments of every trade of an iterable, in order; with input_problems, pairs as "
     "assess gives them"},
    {"assess_arrow", as_cfunction(&fastcall_entry<Screener_assess_arrow_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "assess_arrow($self, data, *, threads=1, input_problems=False)\n--\n\n"
     "The assessments of every row of Arrow data (a table, record batch or frame with the "
     "Arrow PyCapsule interface), in row order, as an Arrow table (blocked for their input "
     "problems when strict); with input_problems, its last column \"input_problems\" holds "
     "each row's, or null"},
    {"assess_json_lines", as_cfunction(&fastcall_entry<Screener_assess_json_lines_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "assess_json_lines($self, data, first_line, *, id_field='id', input_problems=False)\n--\n\n"
     "The result lines of a text of JSON Lines (its lines numbered from first_line) with "
     "their counts, as the command's writer writes them; None where the text holds a line it "
     "writes another way"},
    {"explain", as_cfunction(&fastcall_entry<one_trade_impl<kExplainSignature, explain_read>>),
     METH_FASTCALL | METH_KEYWORDS,
     "explain($self, trade, *, input_problems=False)\n--\n\n"
     "Why a trade is blocked or may be sent: its tests, risk terms, the fields that single it "
     "out and the smallest sets of fields whose withholding lets it be sent; with "
     "input_problems, the pair (explanation, the trade's input problems or None)"},
    {"explain_many",
     as_cfunction(&fastcall_entry<many_trades_impl<kExplainManySignature, explain_read>>),
     METH_FASTCALL | METH_KEYWORDS,
     "explain_many($self, trades, *, input_problems=False)\n--\n\n"
     "The explanations of every trade of an iterable, in order; with input_problems, pairs as "
     "explain gives them"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"index", &getter_entry<Screener_index_impl>, nullptr,
     "The population index the trades are counted in, or None to estimate", nullptr},
    {"k_threshold", &getter_entry<Screener_k_threshold_impl>, nullptr, "k-anonymity threshold",
     nullptr},
    {"l_threshold", &getter_entry<Screener_l_threshold_impl>, nullptr, "l-diversity threshold",
     nullptr},
    {"reconstruction_threshold", &getter_entry<Screener_reconstruction_threshold_impl>, nullptr,
     "Reconstruction risk threshold", nullptr},
    {"reachability", &getter_entry<Screener_reachability_impl>, nullptr,
     "Whether any trade screened against the index can meet the k and l thresholds: for each, "
     "the highest score the population allows, the threshold and whether it is reachable; "
     "None without an index",
     nullptr},
    {"require_fields", &getter_entry<Screener_require_fields_impl>, nullptr,
     "The fields a trade must give, in field order: one left absent blocks the trade", nullptr},
    {"strict", &getter_entry<Screener_strict_impl>, nullptr,
     "Whether a trade with an input problem (a field given a value it cannot take, a key that "
     "nearly spells a field name) is blocked",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kDoc[] =
    "Screener(index=None, *, k_threshold=5, l_threshold=3.0, reconstruction_threshold=0.15, "
    "require_fields=None, strict=False)"
    "\n--\n\n"
    "Assesses trades against a population index, or in estimate mode without one; a trade "
    "that leaves one of require_fields (field names) absent is blocked, and under strict so "
    "is one with an input problem";

}  // namespace

PyObject* screener_type() {
    if (g_screener_type != nullptr) return g_screener_type;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<Screener_new_impl>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&Screener_dealloc)},
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
        {0, nullptr},
    };
    PyType_Spec type_spec{
        /* .name = */ "trade_anonymity._screen.Screener",
        /* .basicsize = */ static_cast<int>(sizeof(ScreenerObject)),
        /* .itemsize = */ 0,
        // Immutable, so that __new__ cannot be replaced: object.__new__ would make an
        // instance whose C++ value was never built.
        /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        /* .slots = */ slots,
    };
    g_screener_type = make_type(type_spec, "Screener");
    return g_screener_type;
}

void intern_screener_strings() {
    intern_explanation_strings();
    for (py::Signature* signature :
         {&kNewSignature, &kAssessSignature, &kAssessManySignature, &kExplainSignature,
          &kExplainManySignature, &kAssessArrowSignature, &kAssessJsonLinesSignature}) {
        py::intern_parameter_names(*signature);
    }
}

}  // namespace screen
