"""How the constructor and the three methods bind and convert their arguments.

Every error is checked for its exact type (no subclass) and its exact message; where the
interpreter writes part of a message, the interpreter's own wording is taken as the oracle.
"""

import array
import collections
import math
import operator
import sys
import types

import pytest

from _core import RiskEngineCore

from trade_fields import Index

OUT_OF_RANGE = "out of range integral type conversion attempted"


def error_of(function, *args):
    try:
        function(*args)
    except Exception as exc:
        return exc
    raise AssertionError(f"{function!r}{args!r} did not raise")


def index_message(value):
    return str(error_of(operator.index, value))


def float_message(value):
    # The math functions convert their float arguments exactly as the thresholds are converted.
    return str(error_of(math.copysign, value, 1.0))


# The interpreter's own message for an int that does not fit a C long.
LONG_OVERFLOW = str(error_of(array.array, "l", [2**63]))
FLOAT_OVERFLOW = float_message(10**400)


def utf8_message(text):
    return str(error_of(text.encode, "utf-8"))


class Raises:
    """Raises the given exception from every conversion hook."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSub(float):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class LengthRaises:
    """Passes the sequence check, refuses its length, iterates through __getitem__."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        return self.items[i]


class ItemRaises:
    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 0:
            return {}
        raise self.exc


class Holder:
    class Nested:
        pass


class BadQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Nameless(metaclass=BadQualname):
    pass


class NotText(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class NumberNamed(metaclass=NotText):
    pass


def generator():
    yield {}


F_NEW = "RiskEngineCore.__new__()"
F_ASSESS = "RiskEngineCore.assess_risk()"
F_VALIDATE = "RiskEngineCore.validate_enrichment()"
F_ADVERSARIAL = "RiskEngineCore.run_adversarial_test()"
MISSING_3 = (
    f"{F_VALIDATE} missing 3 required positional arguments: 'sector', 'sub_sector', and 'region'"
)
MISSING_TRADE_AND_SCENARIO = (
    f"{F_ADVERSARIAL} missing 2 required positional arguments: "
    "'abstracted_trade' and 'synthetic_scenario'"
)
NAMELESS_TRADE = (
    "argument 'abstracted_trade': '<failed to extract type name>' object cannot be converted to "
    "'PyDict'"
)
TRADE = {"sector": "Energy", "region": "EU", "liquidity_tier": 2}


def ok(id, call):
    return pytest.param(call, None, None, id=id)


def fails(id, call, exc_type, message):
    return pytest.param(call, exc_type, message, id=id)


# fmt: off
CASES = [
    # Successful calls: each returns a new object, no exception.
    ok("new-defaults", lambda e: RiskEngineCore()),
    ok("new-k-only", lambda e: RiskEngineCore(10)),
    ok("new-all-positional", lambda e: RiskEngineCore(10, 2.0, 0.3)),
    ok("new-third-by-keyword", lambda e: RiskEngineCore(reconstruction_threshold=0.3)),
    ok("new-keywords-any-order",
       lambda e: RiskEngineCore(reconstruction_threshold=0.1, k_threshold=3)),
    ok("assess-trade-only", lambda e: e.assess_risk(TRADE)),
    ok("assess-none-population", lambda e: e.assess_risk(TRADE, None)),
    ok("assess-by-keyword",
       lambda e: e.assess_risk(reference_population=[TRADE], abstracted_trade=TRADE)),
    ok("assess-unbound", lambda e: RiskEngineCore.assess_risk(e, TRADE)),
    ok("validate-positional", lambda e: e.validate_enrichment("Energy", None, "EU")),
    ok("validate-keywords",
       lambda e: e.validate_enrichment(region="EU", sub_sector="Oil", sector="Energy",
                                       k_minimum=3)),
    ok("adversarial", lambda e: e.run_adversarial_test(TRADE, {})),
    ok("adversarial-keywords",
       lambda e: e.run_adversarial_test(synthetic_scenario={}, abstracted_trade=TRADE)),
    # Too many positional arguments: reported before any keyword is looked at.
    fails("new-4-positional", lambda e: RiskEngineCore(1, 2, 3, 4),
          TypeError, f"{F_NEW} takes from 0 to 3 positional arguments but 4 were given"),
    fails("new-called-directly", lambda e: RiskEngineCore.__new__(RiskEngineCore, 1, 2, 3, 4),
          TypeError, f"{F_NEW} takes from 0 to 3 positional arguments but 4 were given"),
    fails("new-too-many-before-keywords", lambda e: RiskEngineCore(1, 2, 3, 4, bogus=1),
          TypeError, f"{F_NEW} takes from 0 to 3 positional arguments but 4 were given"),
    fails("assess-3-positional", lambda e: e.assess_risk({}, None, 1),
          TypeError, f"{F_ASSESS} takes from 1 to 2 positional arguments but 3 were given"),
    fails("assess-too-many-before-keywords", lambda e: e.assess_risk({}, None, 1, trade={}),
          TypeError, f"{F_ASSESS} takes from 1 to 2 positional arguments but 3 were given"),
    fails("validate-5-positional", lambda e: e.validate_enrichment("a", None, "b", 5, 6),
          TypeError, f"{F_VALIDATE} takes from 3 to 4 positional arguments but 5 were given"),
    fails("adversarial-3-positional", lambda e: e.run_adversarial_test({}, {}, {}),
          TypeError, f"{F_ADVERSARIAL} takes 2 positional arguments but 3 were given"),
    fails("adversarial-4-positional", lambda e: e.run_adversarial_test({}, {}, {}, {}),
          TypeError, f"{F_ADVERSARIAL} takes 2 positional arguments but 4 were given"),
    # Unexpected keywords, matched byte for byte, reported before anything missing.
    fails("new-case-differs", lambda e: RiskEngineCore(K_threshold=5),
          TypeError, f"{F_NEW} got an unexpected keyword argument 'K_threshold'"),
    fails("new-keyword-dict-order", lambda e: RiskEngineCore(K_threshold=1, k_threshold=2),
          TypeError, f"{F_NEW} got an unexpected keyword argument 'K_threshold'"),
    fails("new-unexpected-before-duplicate", lambda e: RiskEngineCore(1, bogus=1, k_threshold=2),
          TypeError, f"{F_NEW} got an unexpected keyword argument 'bogus'"),
    fails("new-duplicate-before-unexpected", lambda e: RiskEngineCore(1, k_threshold=2, bogus=1),
          TypeError, f"{F_NEW} got multiple values for argument 'k_threshold'"),
    fails("assess-unexpected-before-missing", lambda e: e.assess_risk(trade={}),
          TypeError, f"{F_ASSESS} got an unexpected keyword argument 'trade'"),
    fails("assess-non-ascii-keyword", lambda e: e.assess_risk({}, **{"reference_populatión": None}),
          TypeError, f"{F_ASSESS} got an unexpected keyword argument 'reference_populatión'"),
    fails("assess-keyword-prefix", lambda e: e.assess_risk({}, reference=None),
          TypeError, f"{F_ASSESS} got an unexpected keyword argument 'reference'"),
    fails("validate-unexpected-before-missing", lambda e: e.validate_enrichment(bogus=1),
          TypeError, f"{F_VALIDATE} got an unexpected keyword argument 'bogus'"),
    fails("adversarial-unexpected", lambda e: e.run_adversarial_test({}, {}, scenario={}),
          TypeError, f"{F_ADVERSARIAL} got an unexpected keyword argument 'scenario'"),
    # A parameter filled twice.
    fails("new-multiple", lambda e: RiskEngineCore(5, k_threshold=6),
          TypeError, f"{F_NEW} got multiple values for argument 'k_threshold'"),
    fails("new-multiple-third", lambda e: RiskEngineCore(1, 2, 3, reconstruction_threshold=4),
          TypeError, f"{F_NEW} got multiple values for argument 'reconstruction_threshold'"),
    fails("assess-multiple", lambda e: e.assess_risk({}, abstracted_trade={}),
          TypeError, f"{F_ASSESS} got multiple values for argument 'abstracted_trade'"),
    fails("assess-duplicate-before-unexpected",
          lambda e: e.assess_risk({}, abstracted_trade={}, trade={}),
          TypeError, f"{F_ASSESS} got multiple values for argument 'abstracted_trade'"),
    fails("validate-multiple", lambda e: e.validate_enrichment("a", None, "b", region="c"),
          TypeError, f"{F_VALIDATE} got multiple values for argument 'region'"),
    # Missing required arguments, named in parameter order.
    fails("assess-missing-1", lambda e: e.assess_risk(),
          TypeError, f"{F_ASSESS} missing 1 required positional argument: 'abstracted_trade'"),
    fails("assess-missing-with-keyword", lambda e: e.assess_risk(reference_population=None),
          TypeError, f"{F_ASSESS} missing 1 required positional argument: 'abstracted_trade'"),
    fails("validate-missing-2", lambda e: e.validate_enrichment("Energy"),
          TypeError,
          f"{F_VALIDATE} missing 2 required positional arguments: 'sub_sector' and 'region'"),
    fails("validate-missing-3", lambda e: e.validate_enrichment(),
          TypeError, MISSING_3),
    fails("validate-missing-3-k-given", lambda e: e.validate_enrichment(k_minimum=1),
          TypeError, MISSING_3),
    fails("validate-missing-around-keyword", lambda e: e.validate_enrichment(sub_sector=None),
          TypeError,
          f"{F_VALIDATE} missing 2 required positional arguments: 'sector' and 'region'"),
    fails("validate-missing-middle", lambda e: e.validate_enrichment("Energy", region="EU"),
          TypeError, f"{F_VALIDATE} missing 1 required positional argument: 'sub_sector'"),
    fails("adversarial-missing-2", lambda e: e.run_adversarial_test(),
          TypeError, MISSING_TRADE_AND_SCENARIO),
    fails("adversarial-missing-first", lambda e: e.run_adversarial_test(synthetic_scenario={}),
          TypeError, f"{F_ADVERSARIAL} missing 1 required positional argument: 'abstracted_trade'"),
    # The interpreter's method descriptor refuses a foreign receiver (any wording).
    fails("assess-foreign-receiver", lambda e: RiskEngineCore.assess_risk(object(), {}),
          TypeError, None),
    fails("validate-foreign-receiver",
          lambda e: RiskEngineCore.validate_enrichment(1, "a", None, "b"),
          TypeError, None),
    fails("adversarial-foreign-receiver", lambda e: RiskEngineCore.run_adversarial_test({}, {}, {}),
          TypeError, None),
    # Dictionary kind.
    ok("assess-dict-subclass", lambda e: e.assess_risk(DictSub(TRADE))),
    ok("assess-ordereddict", lambda e: e.assess_risk(collections.OrderedDict(TRADE))),
    ok("adversarial-dict-subclasses",
       lambda e: e.run_adversarial_test(collections.OrderedDict(), DictSub())),
    fails("assess-list-trade", lambda e: e.assess_risk([]),
          TypeError, "argument 'abstracted_trade': 'list' object cannot be converted to 'PyDict'"),
    fails("assess-none-trade", lambda e: e.assess_risk(None),
          TypeError,
          "argument 'abstracted_trade': 'NoneType' object cannot be converted to 'PyDict'"),
    fails("assess-mapping-proxy-trade", lambda e: e.assess_risk(types.MappingProxyType({})),
          TypeError,
          "argument 'abstracted_trade': 'mappingproxy' object cannot be converted to 'PyDict'"),
    fails("assess-qualname-in-message", lambda e: e.assess_risk(Holder.Nested()),
          TypeError,
          "argument 'abstracted_trade': 'Holder.Nested' object cannot be converted to 'PyDict'"),
    fails("assess-qualname-raises", lambda e: e.assess_risk(Nameless()),
          TypeError, NAMELESS_TRADE),
    fails("assess-qualname-not-text", lambda e: e.assess_risk(NumberNamed()),
          TypeError, NAMELESS_TRADE),
    fails("adversarial-list-scenario", lambda e: e.run_adversarial_test({}, []),
          TypeError,
          "argument 'synthetic_scenario': 'list' object cannot be converted to 'PyDict'"),
    fails("adversarial-list-both", lambda e: e.run_adversarial_test([], []),
          TypeError, "argument 'abstracted_trade': 'list' object cannot be converted to 'PyDict'"),
    # Optional population kind.
    ok("population-empty-tuple", lambda e: e.assess_risk({}, ())),
    ok("population-list", lambda e: e.assess_risk(TRADE, [TRADE, {}])),
    ok("population-tuple", lambda e: e.assess_risk(TRADE, (TRADE, DictSub()))),
    ok("population-deque", lambda e: e.assess_risk(TRADE, collections.deque([TRADE]))),
    ok("population-length-raises", lambda e: e.assess_risk(TRADE, LengthRaises([TRADE, {}]))),
    fails("population-str", lambda e: e.assess_risk({}, "abc"),
          TypeError, "argument 'reference_population': Can't extract `str` to `Vec`"),
    fails("population-empty-str", lambda e: e.assess_risk({}, ""),
          TypeError, "argument 'reference_population': Can't extract `str` to `Vec`"),
    fails("population-str-subclass", lambda e: e.assess_risk({}, StrSub("abc")),
          TypeError, "argument 'reference_population': Can't extract `str` to `Vec`"),
    fails("population-dict", lambda e: e.assess_risk({}, {}),
          TypeError,
          "argument 'reference_population': 'dict' object cannot be converted to 'Sequence'"),
    fails("population-ordereddict", lambda e: e.assess_risk({}, collections.OrderedDict()),
          TypeError,
          "argument 'reference_population': 'OrderedDict' object cannot be converted to "
          "'Sequence'"),
    fails("population-set", lambda e: e.assess_risk({}, {1}),
          TypeError,
          "argument 'reference_population': 'set' object cannot be converted to 'Sequence'"),
    fails("population-generator", lambda e: e.assess_risk({}, generator()),
          TypeError,
          "argument 'reference_population': 'generator' object cannot be converted to 'Sequence'"),
    fails("population-int", lambda e: e.assess_risk({}, 3),
          TypeError,
          "argument 'reference_population': 'int' object cannot be converted to 'Sequence'"),
    fails("population-non-dict-item", lambda e: e.assess_risk({}, [{}, 1]),
          TypeError,
          "argument 'reference_population': 'int' object cannot be converted to 'PyDict'"),
    fails("population-none-item", lambda e: e.assess_risk({}, ({}, None)),
          TypeError,
          "argument 'reference_population': 'NoneType' object cannot be converted to 'PyDict'"),
    fails("population-bytes-iterates-ints", lambda e: e.assess_risk({}, b"ab"),
          TypeError,
          "argument 'reference_population': 'int' object cannot be converted to 'PyDict'"),
    fails("population-iteration-typeerror",
          lambda e: e.assess_risk({}, ItemRaises(TypeError("no item"))),
          TypeError, "argument 'reference_population': no item"),
    fails("population-before-trade-fields", lambda e: e.assess_risk([], "abc"),
          TypeError, "argument 'abstracted_trade': 'list' object cannot be converted to 'PyDict'"),
    # Text and optional text kinds.
    ok("text-str-subclasses",
       lambda e: e.validate_enrichment(StrSub("Energy"), StrSub("Oil"), StrSub("EU"))),
    ok("text-non-ascii", lambda e: e.validate_enrichment("Énergie", "石油", "🇪🇺")),
    fails("sector-int", lambda e: e.validate_enrichment(1, None, "EU"),
          TypeError, "argument 'sector': 'int' object cannot be converted to 'PyString'"),
    fails("sector-none", lambda e: e.validate_enrichment(None, None, "EU"),
          TypeError, "argument 'sector': 'NoneType' object cannot be converted to 'PyString'"),
    fails("sub-sector-bytes", lambda e: e.validate_enrichment("Energy", b"Oil", "EU"),
          TypeError, "argument 'sub_sector': 'bytes' object cannot be converted to 'PyString'"),
    fails("region-none", lambda e: e.validate_enrichment("Energy", None, None),
          TypeError, "argument 'region': 'NoneType' object cannot be converted to 'PyString'"),
    fails("sector-lone-surrogate", lambda e: e.validate_enrichment("Energy\ud800", None, "EU"),
          UnicodeEncodeError, utf8_message("Energy\ud800")),
    fails("sub-sector-lone-surrogate", lambda e: e.validate_enrichment("Energy", "\udfff", "EU"),
          UnicodeEncodeError, utf8_message("\udfff")),
    fails("region-lone-surrogate",
          lambda e: e.validate_enrichment("Energy", None, StrSub("E\ud800U")),
          UnicodeEncodeError, utf8_message("E\ud800U")),
    # 32-bit integer kind: k_minimum and k_threshold.
    ok("k-minimum-true", lambda e: e.validate_enrichment("Energy", None, "EU", True)),
    ok("k-minimum-negative", lambda e: e.validate_enrichment("Energy", None, "EU", -1)),
    ok("k-minimum-index-object", lambda e: e.validate_enrichment("Energy", None, "EU", Index(3))),
    ok("k-minimum-int32-min", lambda e: e.validate_enrichment("Energy", None, "EU", -(2**31))),
    ok("k-minimum-int32-max", lambda e: e.validate_enrichment("Energy", None, "EU", 2**31 - 1)),
    ok("k-threshold-true", lambda e: RiskEngineCore(k_threshold=True)),
    ok("k-threshold-negative", lambda e: RiskEngineCore(k_threshold=-3)),
    ok("k-threshold-int32-max", lambda e: RiskEngineCore(k_threshold=2147483647)),
    ok("k-threshold-int32-min", lambda e: RiskEngineCore(-(2**31))),
    ok("k-threshold-index-object", lambda e: RiskEngineCore(Index(7))),
    fails("k-minimum-none", lambda e: e.validate_enrichment("Energy", None, "EU", None),
          TypeError, "argument 'k_minimum': " + index_message(None)),
    fails("k-minimum-float", lambda e: e.validate_enrichment("Energy", None, "EU", 5.0),
          TypeError, "argument 'k_minimum': " + index_message(5.0)),
    fails("k-minimum-text", lambda e: e.validate_enrichment("Energy", None, "EU", "5"),
          TypeError, "argument 'k_minimum': " + index_message("5")),
    fails("k-minimum-2**31", lambda e: e.validate_enrichment("Energy", None, "EU", 2147483648),
          OverflowError, OUT_OF_RANGE),
    fails("k-minimum-below-int32",
          lambda e: e.validate_enrichment("Energy", None, "EU", -(2**31) - 1),
          OverflowError, OUT_OF_RANGE),
    fails("k-minimum-2**63", lambda e: e.validate_enrichment("Energy", None, "EU", 2**63),
          OverflowError, LONG_OVERFLOW),
    fails("k-minimum-index-returns-float",
          lambda e: e.validate_enrichment("Energy", None, "EU", Index(1.5)),
          TypeError, "argument 'k_minimum': " + index_message(Index(1.5))),
    fails("k-minimum-index-out-of-range",
          lambda e: e.validate_enrichment("Energy", None, "EU", Index(2**40)),
          OverflowError, OUT_OF_RANGE),
    fails("k-minimum-index-raises-valueerror",
          lambda e: e.validate_enrichment("Energy", None, "EU", Raises(ValueError("v"))),
          ValueError, "v"),
    fails("k-minimum-index-raises-typeerror",
          lambda e: e.validate_enrichment("Energy", None, "EU", Raises(TypeError("boom"))),
          TypeError, "argument 'k_minimum': boom"),
    fails("k-minimum-lone-surrogate-message",
          lambda e: e.validate_enrichment("Energy", None, "EU", Raises(TypeError("bad \ud800 x"))),
          TypeError, "argument 'k_minimum': bad \ufffd x"),
    fails("k-threshold-float", lambda e: RiskEngineCore(k_threshold=5.0),
          TypeError, "argument 'k_threshold': " + index_message(5.0)),
    fails("k-threshold-text", lambda e: RiskEngineCore(k_threshold="5"),
          TypeError, "argument 'k_threshold': " + index_message("5")),
    fails("k-threshold-none", lambda e: RiskEngineCore(None),
          TypeError, "argument 'k_threshold': " + index_message(None)),
    fails("k-threshold-2**31", lambda e: RiskEngineCore(k_threshold=2147483648),
          OverflowError, OUT_OF_RANGE),
    fails("k-threshold-below-int32", lambda e: RiskEngineCore(-(2**31) - 1),
          OverflowError, OUT_OF_RANGE),
    fails("k-threshold-2**63", lambda e: RiskEngineCore(k_threshold=2**63),
          OverflowError, LONG_OVERFLOW),
    fails("k-threshold-below-int64", lambda e: RiskEngineCore(-(2**63) - 1),
          OverflowError, LONG_OVERFLOW),
    fails("k-threshold-index-raises-typeerror", lambda e: RiskEngineCore(Raises(TypeError("boom"))),
          TypeError, "argument 'k_threshold': boom"),
    # Float kind: l_threshold and reconstruction_threshold.
    ok("l-threshold-int", lambda e: RiskEngineCore(l_threshold=2)),
    ok("l-threshold-bool", lambda e: RiskEngineCore(l_threshold=True)),
    ok("l-threshold-float-subclass", lambda e: RiskEngineCore(l_threshold=FloatSub(2.5))),
    ok("l-threshold-dunder-float", lambda e: RiskEngineCore(l_threshold=Real(2.5))),
    ok("l-threshold-dunder-index", lambda e: RiskEngineCore(l_threshold=Index(2))),
    ok("l-threshold-minus-one", lambda e: RiskEngineCore(l_threshold=-1.0)),
    ok("l-threshold-dunder-float-minus-one", lambda e: RiskEngineCore(l_threshold=Real(-1.0))),
    ok("l-threshold-int-minus-one", lambda e: RiskEngineCore(l_threshold=-1)),
    ok("l-threshold-nan", lambda e: RiskEngineCore(l_threshold=float("nan"))),
    ok("reconstruction-infinite", lambda e: RiskEngineCore(reconstruction_threshold=-math.inf)),
    ok("reconstruction-zero", lambda e: RiskEngineCore(0, 0, 0)),
    fails("l-threshold-text", lambda e: RiskEngineCore(l_threshold="3"),
          TypeError, "argument 'l_threshold': " + float_message("3")),
    fails("l-threshold-none", lambda e: RiskEngineCore(5, None),
          TypeError, "argument 'l_threshold': " + float_message(None)),
    fails("reconstruction-text", lambda e: RiskEngineCore(reconstruction_threshold="0.15"),
          TypeError, "argument 'reconstruction_threshold': " + float_message("0.15")),
    fails("reconstruction-complex", lambda e: RiskEngineCore(5, 3.0, 1j),
          TypeError, "argument 'reconstruction_threshold': " + float_message(1j)),
    fails("l-threshold-int-too-large", lambda e: RiskEngineCore(l_threshold=10**400),
          OverflowError, FLOAT_OVERFLOW),
    fails("l-threshold-dunder-float-raises-valueerror",
          lambda e: RiskEngineCore(l_threshold=Raises(ValueError("v"))),
          ValueError, "v"),
    fails("reconstruction-dunder-float-raises-typeerror",
          lambda e: RiskEngineCore(reconstruction_threshold=Raises(TypeError("boom"))),
          TypeError, "argument 'reconstruction_threshold': boom"),
    # The first failing argument in parameter order is named, whatever the keyword order.
    fails("new-first-converted-named", lambda e: RiskEngineCore(k_threshold=1.5, l_threshold="x"),
          TypeError, "argument 'k_threshold': " + index_message(1.5)),
    fails("new-parameter-order-not-keyword-order",
          lambda e: RiskEngineCore(l_threshold="x", k_threshold=1.5),
          TypeError, "argument 'k_threshold': " + index_message(1.5)),
    fails("new-later-threshold-named", lambda e: RiskEngineCore(5, 3.0, "x"),
          TypeError, "argument 'reconstruction_threshold': " + float_message("x")),
    fails("validate-parameter-order-not-keyword-order",
          lambda e: e.validate_enrichment(k_minimum=None, region=1, sub_sector=1, sector=1),
          TypeError, "argument 'sector': 'int' object cannot be converted to 'PyString'"),
    fails("validate-region-before-k-minimum",
          lambda e: e.validate_enrichment("Energy", None, 1, None),
          TypeError, "argument 'region': 'int' object cannot be converted to 'PyString'"),
    fails("assess-trade-before-population",
          lambda e: e.assess_risk(reference_population={}, abstracted_trade=1),
          TypeError, "argument 'abstracted_trade': 'int' object cannot be converted to 'PyDict'"),
]
# fmt: on


@pytest.mark.parametrize("call, exc_type, message", CASES)
def test_binding_and_conversion(engine, call, exc_type, message):
    if exc_type is None:
        result = call(engine)
        assert type(result) in (dict, RiskEngineCore)
        return
    with pytest.raises(BaseException) as info:
        call(engine)
    assert info.type is exc_type, repr(info.value)
    if message is not None:
        assert str(info.value) == message


class ConversionTypeError(TypeError):
    pass


# Exceptions that are not exactly TypeError come back as the very object the hook raised.
@pytest.mark.parametrize(
    "call",
    [
        lambda e, x: e.validate_enrichment("Energy", None, "EU", x),
        lambda e, x: RiskEngineCore(x),
        lambda e, x: RiskEngineCore(3, x),
        lambda e, x: RiskEngineCore(reconstruction_threshold=x),
    ],
    ids=["k_minimum", "k_threshold", "l_threshold", "reconstruction_threshold"],
)
@pytest.mark.parametrize(
    "exc_class", [ValueError, OverflowError, ConversionTypeError], ids=lambda cls: cls.__name__
)
def test_other_conversion_errors_pass_unchanged(engine, call, exc_class):
    original = exc_class("raised by the argument")
    with pytest.raises(exc_class) as info:
        call(engine, Raises(original))
    assert info.value is original


def test_population_iteration_error_passes_unchanged(engine):
    original = LookupError("raised while iterating")
    with pytest.raises(LookupError) as info:
        engine.assess_risk({}, ItemRaises(original))
    assert info.value is original


class RaisesWithCause:
    def __init__(self, cause):
        self.cause = cause

    def __index__(self):
        raise TypeError("boom") from self.cause

    __float__ = __index__

    def __getitem__(self, i):
        raise TypeError("boom") from self.cause


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda e, x: e.validate_enrichment("Energy", None, "EU", x), "k_minimum"),
        (lambda e, x: RiskEngineCore(x), "k_threshold"),
        (lambda e, x: RiskEngineCore(l_threshold=x), "l_threshold"),
        (lambda e, x: e.assess_risk({}, x), "reference_population"),
    ],
    ids=["k_minimum", "k_threshold", "l_threshold", "reference_population"],
)
def test_reworded_error_keeps_the_cause_and_drops_the_original(engine, call, name):
    cause = KeyError("k")
    with pytest.raises(TypeError) as info:
        call(engine, RaisesWithCause(cause))
    assert info.type is TypeError
    assert str(info.value) == f"argument '{name}': boom"
    assert info.value.__cause__ is cause
    # The conversion's own TypeError is gone, not chained as the context.
    assert info.value.__context__ is None


def test_reworded_error_without_cause_has_none(engine):
    with pytest.raises(TypeError) as info:
        engine.validate_enrichment("Energy", None, "EU", 5.0)
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


class StrFailure(Exception):
    pass


class Unprintable:
    def __str__(self):
        raise StrFailure("cannot print")


def test_unprintable_conversion_message(engine, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with pytest.raises(TypeError) as info:
        engine.validate_enrichment("Energy", None, "EU", Raises(TypeError(Unprintable())))
    assert info.type is TypeError
    assert str(info.value) == "argument 'k_minimum': <unprintable StrFailure object>"
    assert [type(report.exc_value) for report in seen] == [StrFailure]
    assert seen[0].exc_type is StrFailure


class Counted:
    """An index-protocol argument that counts how often it is converted."""

    def __init__(self):
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return 1

    def __float__(self):
        self.calls += 1
        return 1.0


@pytest.mark.parametrize(
    "call",
    [
        lambda e, c: e.validate_enrichment(1, None, "EU", c),
        lambda e, c: e.validate_enrichment("Energy", 1, "EU", k_minimum=c),
        lambda e, c: e.validate_enrichment(
            k_minimum=c, region=None, sub_sector=None, sector="Energy"
        ),
        lambda e, c: e.validate_enrichment("Energy", None, "EU", c, 5),
        lambda e, c: e.validate_enrichment("Energy", None, k_minimum=c),
        lambda e, c: RiskEngineCore(5.0, c, c),
        lambda e, c: RiskEngineCore(reconstruction_threshold=c, l_threshold=c, k_threshold="5"),
        lambda e, c: RiskEngineCore(c, c, c, c),
        lambda e, c: RiskEngineCore(c, bogus=c),
    ],
    ids=[
        "sector-fails",
        "sub-sector-fails",
        "region-fails-keywords-first",
        "too-many-positional",
        "missing-region",
        "k-threshold-fails",
        "k-threshold-fails-keywords-first",
        "new-too-many-positional",
        "new-unexpected-keyword",
    ],
)
def test_later_arguments_are_not_converted(engine, call):
    counted = Counted()
    with pytest.raises(TypeError):
        call(engine, counted)
    assert counted.calls == 0


def test_earlier_arguments_are_converted_once(engine):
    counted = Counted()
    with pytest.raises(TypeError, match="^argument 'reconstruction_threshold': "):
        RiskEngineCore(counted, counted, "x")
    assert counted.calls == 2


def text(value):
    # A fresh, non-interned string, so that only this test holds references to it.
    return "".join(list(value))


LEAK_CASES = [
    pytest.param(
        lambda: (dict(TRADE), [dict(TRADE), DictSub()]),
        lambda e, t, p: e.assess_risk(t, p),
        id="assess-population",
    ),
    pytest.param(
        lambda: (dict(TRADE), [dict(TRADE), 1]),
        lambda e, t, p: e.assess_risk(t, p),
        id="assess-bad-item",
    ),
    pytest.param(
        lambda: (dict(TRADE), text("abc")),
        lambda e, t, p: e.assess_risk(t, p),
        id="assess-str-population",
    ),
    pytest.param(
        lambda: (text("Energy"), text("Oil"), text("EU"), Index(3)),
        lambda e, *a: e.validate_enrichment(*a),
        id="validate",
    ),
    pytest.param(
        lambda: (text("Energy"), None, text("EU"), Index(2**40)),
        lambda e, *a: e.validate_enrichment(*a),
        id="validate-overflow",
    ),
    pytest.param(
        lambda: (text("Energy"), text("\ud800"), text("EU")),
        lambda e, *a: e.validate_enrichment(*a),
        id="validate-surrogate",
    ),
    pytest.param(
        lambda: (dict(TRADE), collections.OrderedDict(TRADE)),
        lambda e, t, s: e.run_adversarial_test(t, s),
        id="adversarial",
    ),
    pytest.param(
        lambda: (dict(TRADE), [TRADE]),
        lambda e, t, s: e.run_adversarial_test(t, s),
        id="adversarial-list-scenario",
    ),
    pytest.param(
        lambda: (Index(5), Real(2.0), FloatSub(0.5)), lambda e, *a: RiskEngineCore(*a), id="new"
    ),
    pytest.param(
        lambda: (Index(5), text("x")), lambda e, *a: RiskEngineCore(*a), id="new-bad-threshold"
    ),
    pytest.param(
        lambda: (RaisesWithCause(KeyError("k")),),
        lambda e, x: e.validate_enrichment("Energy", None, "EU", x),
        id="reworded-with-cause",
    ),
    pytest.param(
        lambda: (dict(TRADE),), lambda e, t: e.assess_risk(t, bogus=t), id="binding-error"
    ),
]


@pytest.mark.parametrize("make_args, call", LEAK_CASES)
def test_calls_leave_reference_counts_unchanged(engine, make_args, call):
    args = make_args()
    watched = [engine, *args]
    for arg in args:
        if isinstance(arg, list):
            watched.extend(arg)
        if isinstance(arg, RaisesWithCause):
            watched.append(arg.cause)

    def run():
        try:
            result = call(engine, *args)
        except (TypeError, OverflowError, UnicodeEncodeError):
            return
        # Only this frame holds the result.
        assert sys.getrefcount(result) == 2

    run()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        run()
    assert [sys.getrefcount(obj) for obj in watched] == before
