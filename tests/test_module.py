"""Facts about the `_core` module object and the `RiskEngineCore` class object."""

import gc
import importlib
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import _core
from _core import RiskEngineCore

P = inspect.Parameter
EMPTY = P.empty
POS_OR_KW = P.POSITIONAL_OR_KEYWORD

METHOD_DOCS = {
    "assess_risk": "Comprehensive risk assessment for an abstracted trade",
    "run_adversarial_test": (
        "Run adversarial test (sync version - returns prompt for external LLM call)"
    ),
    "validate_enrichment": "Validate if an enrichment combination is k-anonymous",
}

# Unbound methods report `self` as positional-only; bound ones drop it.
METHOD_PARAMETERS = {
    "assess_risk": [
        ("abstracted_trade", POS_OR_KW, EMPTY),
        ("reference_population", POS_OR_KW, None),
    ],
    "run_adversarial_test": [
        ("abstracted_trade", POS_OR_KW, EMPTY),
        ("synthetic_scenario", POS_OR_KW, EMPTY),
    ],
    "validate_enrichment": [
        ("sector", POS_OR_KW, EMPTY),
        ("sub_sector", POS_OR_KW, EMPTY),
        ("region", POS_OR_KW, EMPTY),
        ("k_minimum", POS_OR_KW, 5),
    ],
}

THRESHOLD_NAMES = ["k_threshold", "l_threshold", "reconstruction_threshold", "assessment_version"]


def parameters(signature):
    return [(p.name, p.kind, p.default) for p in signature.parameters.values()]


def test_module_attributes():
    assert _core.__name__ == "_core"
    assert _core.__doc__ == "Python module definition"
    assert type(_core.__all__) is list
    assert _core.__all__ == ["RiskEngineCore", "__version__"]
    assert type(_core.__version__) is str
    assert _core.__version__ == "1.0.0"
    assert _core.RiskEngineCore is RiskEngineCore
    # The import system adds only dunder names; the module itself adds just the class.
    assert [name for name in vars(_core) if not name.startswith("__")] == ["RiskEngineCore"]


@pytest.mark.parametrize(
    "attribute, value",
    [
        ("__module__", "builtins"),
        ("__qualname__", "RiskEngineCore"),
        ("__name__", "RiskEngineCore"),
        ("__doc__", "Core risk engine - compiled to native binary"),
        ("__text_signature__", "(k_threshold=5, l_threshold=3.0, reconstruction_threshold=0.15)"),
    ],
)
def test_class_attributes(attribute, value):
    assert getattr(RiskEngineCore, attribute) == value


def test_class_signature():
    assert parameters(inspect.signature(RiskEngineCore)) == [
        ("k_threshold", POS_OR_KW, 5),
        ("l_threshold", POS_OR_KW, 3.0),
        ("reconstruction_threshold", POS_OR_KW, 0.15),
    ]


@pytest.mark.parametrize("name", sorted(METHOD_PARAMETERS))
def test_method_signature_and_doc(engine, name):
    method = getattr(RiskEngineCore, name)
    expected = METHOD_PARAMETERS[name]
    assert parameters(inspect.signature(method)) == [("self", P.POSITIONAL_ONLY, EMPTY), *expected]
    assert parameters(inspect.signature(getattr(engine, name))) == expected
    assert method.__doc__ == METHOD_DOCS[name]
    assert method.__text_signature__.startswith("($self, ")


def test_class_members_in_method_table_order():
    public = [name for name in vars(RiskEngineCore) if not name.startswith("_")]
    assert public == ["assess_risk", "run_adversarial_test", "validate_enrichment"]
    assert RiskEngineCore.__bases__ == (object,)


def test_subclassing_is_refused():
    with pytest.raises(TypeError):

        class Derived(RiskEngineCore):  # noqa: F841
            pass


def test_instances_have_no_dict_no_weakrefs_and_no_gc(engine):
    assert not hasattr(engine, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(engine)
    assert not gc.is_tracked(engine)


def test_instances_release_their_class():
    # Each live instance holds one reference to its heap type; destruction gives it back,
    # and a refused construction takes none.
    RiskEngineCore()
    before = sys.getrefcount(RiskEngineCore)
    engines = [RiskEngineCore(k) for k in range(50)]
    assert sys.getrefcount(RiskEngineCore) == before + 50
    del engines
    for bad in ({"k_threshold": 1.5}, {"l_threshold": "x"}, {"bogus": 1}):
        with pytest.raises(TypeError):
            RiskEngineCore(**bad)
    assert sys.getrefcount(RiskEngineCore) == before


@pytest.mark.parametrize("name", ["anything", *THRESHOLD_NAMES])
def test_instance_attribute_assignment_is_refused(engine, name):
    with pytest.raises(AttributeError):
        setattr(engine, name, 1)


@pytest.mark.parametrize("name", THRESHOLD_NAMES)
def test_configuration_is_not_readable(name):
    engine = RiskEngineCore(7, 2.0, 0.5)
    assert not hasattr(engine, name)
    assert not hasattr(RiskEngineCore, name)


def test_reimport_yields_the_same_module():
    module = sys.modules["_core"]
    names = module.__all__
    del sys.modules["_core"]
    try:
        again = importlib.import_module("_core")
    finally:
        sys.modules["_core"] = module
    assert again is module
    assert again.__all__ is names
    assert again.__all__ == ["RiskEngineCore", "__version__"]
    assert again.RiskEngineCore is RiskEngineCore


SECOND_INTERPRETER = textwrap.dedent("""
    import importlib
    import _core

    for name in ("_xxsubinterpreters", "_interpreters"):
        try:
            interpreters = importlib.import_module(name)
            break
        except ImportError:
            pass
    else:
        print("UNAVAILABLE")
        raise SystemExit(0)

    interp = interpreters.create()
    try:
        outcome = interpreters.run_string(interp, "import _core")
    except Exception as exc:
        outcome = f"{type(exc).__name__}: {exc}"
    finally:
        interpreters.destroy(interp)
    print("OUTCOME", outcome)
    # The first interpreter's module must be untouched.
    print("FIRST", _core.__all__, type(_core.RiskEngineCore().assess_risk({})).__name__)
    """)


def test_second_interpreter_import_is_refused():
    # In a child process, so that a crash there cannot take the suite down.
    child = subprocess.run(
        [sys.executable, "-c", SECOND_INTERPRETER],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    if child.stdout.strip() == "UNAVAILABLE":
        pytest.skip("this interpreter offers no sub-interpreter module")
    lines = child.stdout.splitlines()
    outcome = next(line for line in lines if line.startswith("OUTCOME "))
    assert outcome != "OUTCOME None"
    assert "ImportError" in outcome
    assert "FIRST ['RiskEngineCore', '__version__'] dict" in lines
