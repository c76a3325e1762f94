// The RiskEngineCore heap type: instance layout, slots and method table.
#include "python/type.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "python/bind.hpp"
#include "python/convert.hpp"
#include "python/entry.hpp"
#include "python/errors.hpp"
#include "python/population.hpp"
#include "python/result.hpp"

namespace py {

namespace {

struct EngineObject {
    PyObject_HEAD
    engine::RiskEngine engine;
    // Reading borrows held by method calls in progress; they nest, and nothing ever borrows
    // an engine for writing. Only touched under the interpreter lock.
    std::uint64_t borrows;
    // Whether `engine` was constructed. The class keeps the default flags, so its __new__ can
    // be replaced from Python and an instance made by object.__new__, which zero-fills the
    // memory and builds nothing.
    bool built;
};

// The class object; made once, never released.
PyObject* g_engine_type = nullptr;

// Argument descriptions of the four callables.
Signature kNewSignature{
    .full_name = "RiskEngineCore.__new__()",
    .names = {"k_threshold", "l_threshold", "reconstruction_threshold", nullptr},
    .count = 3,
    .required = 0,
};
Signature kAssessRiskSignature{
    .full_name = "RiskEngineCore.assess_risk()",
    .names = {"abstracted_trade", "reference_population", nullptr, nullptr},
    .count = 2,
    .required = 1,
};
Signature kValidateEnrichmentSignature{
    .full_name = "RiskEngineCore.validate_enrichment()",
    .names = {"sector", "sub_sector", "region", "k_minimum"},
    .count = 4,
    .required = 3,
};
Signature kRunAdversarialTestSignature{
    .full_name = "RiskEngineCore.run_adversarial_test()",
    .names = {"abstracted_trade", "synthetic_scenario", nullptr, nullptr},
    .count = 2,
    .required = 2,
};

// Holds a reading borrow on an engine for the length of a method call.
class ReadingBorrow {
public:
    explicit ReadingBorrow(EngineObject* obj) noexcept : obj_(obj) { ++obj_->borrows; }
    ReadingBorrow(const ReadingBorrow&) = delete;
    ReadingBorrow& operator=(const ReadingBorrow&) = delete;
    ~ReadingBorrow() { --obj_->borrows; }
    [[nodiscard]] const engine::RiskEngine& engine() const noexcept { return obj_->engine; }

private:
    EngineObject* obj_;
};

EngineObject* receiver(Borrowed self) {
    if (g_engine_type == nullptr) {
        throw Fault{"failed to create type object for RiskEngineCore"};
    }
    // The class cannot be subclassed, so an instance has exactly this type.
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != g_engine_type) {
        throw_cannot_convert(self, "RiskEngineCore");
    }
    auto* obj = reinterpret_cast<EngineObject*>(self.get());
    if (!obj->built) {
        PyErr_SetString(PyExc_TypeError,
                        "RiskEngineCore engine was not initialised: the object was made "
                        "without RiskEngineCore.__new__");
        throw PyErrAlreadySet{};
    }
    return obj;
}

Ref RiskEngineCore_assess_risk_impl(Borrowed self, PyObject* const* args, Py_ssize_t nargs,
                                    Borrowed kwnames) {
    const BoundArguments bound = bind_fastcall(kAssessRiskSignature, args, nargs, kwnames);
    const ReadingBorrow borrow(receiver(self));
    const Borrowed trade = convert_argument("abstracted_trade", [&] { return to_dict(bound[0]); });
    const std::optional<std::vector<Ref>> population =
        convert_argument("reference_population", [&] { return to_population(bound[1]); });

    ReadTrade subject;
    if (!read_trade(trade, py::Reading::kIntegers, subject)) throw PyErrAlreadySet{};

    const std::optional<engine::PopulationCounts> counts =
        count_population(subject.view, population);

    return assess_subject(subject.view, counts, borrow.engine());
}

Ref RiskEngineCore_validate_enrichment_impl(Borrowed self, PyObject* const* args, Py_ssize_t nargs,
                                            Borrowed kwnames) {
    const BoundArguments bound = bind_fastcall(kValidateEnrichmentSignature, args, nargs, kwnames);
    const ReadingBorrow borrow(receiver(self));
    const std::string_view sector = convert_argument("sector", [&] { return to_text(bound[0]); });
    const std::optional<std::string_view> sub_sector =
        convert_argument("sub_sector", [&] { return to_optional_text(bound[1]); });
    const std::string_view region = convert_argument("region", [&] { return to_text(bound[2]); });
    const std::int32_t k_minimum =
        bound[3] == nullptr ? engine::kDefaultKMinimum
                            : convert_argument("k_minimum", [&] { return to_int32(bound[3]); });

    const engine::EnrichmentResult result =
        engine::validate_enrichment(sector, sub_sector, region, k_minimum);
    return build_enrichment_report(result, sector, sub_sector, region);
}

Ref RiskEngineCore_run_adversarial_test_impl(Borrowed self, PyObject* const* args, Py_ssize_t nargs,
                                             Borrowed kwnames) {
    const BoundArguments bound = bind_fastcall(kRunAdversarialTestSignature, args, nargs, kwnames);
    const ReadingBorrow borrow(receiver(self));
    const Borrowed trade = convert_argument("abstracted_trade", [&] { return to_dict(bound[0]); });
    // Only its type matters.
    convert_argument("synthetic_scenario", [&] { return to_dict(bound[1]); });

    ReadTrade record;
    if (!read_trade(trade, py::Reading::kIntegers, record)) throw PyErrAlreadySet{};
    return build_adversarial_report(engine::run_adversarial_test(record.view));
}

Ref RiskEngineCore_new_impl(PyTypeObject* type, Borrowed args, Borrowed kwargs) {
    const BoundArguments bound = bind_tuple_dict(kNewSignature, args, kwargs);
    const std::int32_t k_threshold =
        bound[0] == nullptr ? engine::kDefaultKThreshold
                            : convert_argument("k_threshold", [&] { return to_int32(bound[0]); });
    const double l_threshold =
        bound[1] == nullptr ? engine::kDefaultLThreshold
                            : convert_argument("l_threshold", [&] { return to_double(bound[1]); });
    const double reconstruction_threshold =
        bound[2] == nullptr
            ? engine::kDefaultReconstructionThreshold
            : convert_argument("reconstruction_threshold", [&] { return to_double(bound[2]); });

    engine::RiskEngine value =
        engine::make_risk_engine(k_threshold, l_threshold, reconstruction_threshold);

    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    Ref self = Ref::steal(alloc(type, 0));
    if (!self) throw_pending_error();
    auto* obj = reinterpret_cast<EngineObject*>(self.get());
    new (&obj->engine) engine::RiskEngine(std::move(value));
    obj->borrows = 0;
    obj->built = true;
    return self;
}

void RiskEngineCore_dealloc(PyObject* self) noexcept {
    auto* obj = reinterpret_cast<EngineObject*>(self);
    if (obj->built) obj->engine.~RiskEngine();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyMethodDef kMethods[] = {
    {"assess_risk", as_cfunction(&fastcall_entry<RiskEngineCore_assess_risk_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "assess_risk($self, abstracted_trade, reference_population=None)\n--\n\n"
     "Comprehensive risk assessment for an abstracted trade"},
    {"run_adversarial_test",
     as_cfunction(&fastcall_entry<RiskEngineCore_run_adversarial_test_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "run_adversarial_test($self, abstracted_trade, synthetic_scenario)\n--\n\n"
     "Run adversarial test (sync version - returns prompt for external LLM call)"},
    {"validate_enrichment", as_cfunction(&fastcall_entry<RiskEngineCore_validate_enrichment_impl>),
     METH_FASTCALL | METH_KEYWORDS,
     "validate_enrichment($self, sector, sub_sector, region, k_minimum=5)\n--\n\n"
     "Validate if an enrichment combination is k-anonymous"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kClassName[] = "RiskEngineCore";
constexpr char kTextSignature[] = "(k_threshold=5, l_threshold=3.0, reconstruction_threshold=0.15)";
constexpr char kClassDoc[] = "Core risk engine - compiled to native binary";

// The raw class documentation: name, text signature, separator, description. Built once.
const char* class_doc() {
    static const std::string* const doc =
        new std::string(std::string(kClassName) + kTextSignature + "\n--\n\n" + kClassDoc);
    return doc->c_str();
}

}  // namespace

Borrowed engine_type() {
    if (g_engine_type != nullptr) return g_engine_type;
    PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<RiskEngineCore_new_impl>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&RiskEngineCore_dealloc)},
        {Py_tp_doc, const_cast<char*>(class_doc())},
        {Py_tp_methods, kMethods},
        {0, nullptr},
    };
    PyType_Spec type_spec{
        /* .name = */ "builtins.RiskEngineCore",
        /* .basicsize = */ static_cast<int>(sizeof(EngineObject)),
        /* .itemsize = */ 0,
        /* .flags = */ Py_TPFLAGS_DEFAULT,
        /* .slots = */ slots,
    };
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
        Ref cause = take_exception();
        PyErr_SetString(PyExc_RuntimeError,
                        "An error occurred while initializing class RiskEngineCore");
        Ref error = take_exception();
        PyException_SetCause(error.get(), cause.release());
        restore_exception(std::move(error));
        throw PyErrAlreadySet{};
    }
    g_engine_type = type;
    return g_engine_type;
}

void intern_call_strings() {
    for (Signature* signature : {&kNewSignature, &kAssessRiskSignature,
                                 &kValidateEnrichmentSignature, &kRunAdversarialTestSignature}) {
        intern_parameter_names(*signature);
    }
    intern_field_names();
    intern_result_keys();
}

}  // namespace py
