"""PopulationIndex and Screener: arguments and their errors, what the index counts, its
byte form against damaged and foreign data, and re-entrant use."""

import copy
import hashlib
import json
import pickle
import struct

import pytest
from _core import RiskEngineCore
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from populations import populations, strip
from trade_anonymity import PopulationIndex, Screener
from trade_fields import FIELDS, Boom, HostileKey
from trade_fields import FULL_TRADE as TRADE
from trade_fields import Boom, HostileKey, integer_tiers

POPULATION = [
    TRADE,
    dict(TRADE, client_profile_class="corporate"),
    dict(TRADE, jurisdiction_class="offshore"),
    dict(TRADE, liquidity_tier=4),  # same group, another key
    dict(TRADE, sector="financial"),  # another group
    {},
]
HEADER = 8 + 4 + 4 + 8
DIGEST = 32


def blob_of(population=POPULATION):
    return PopulationIndex(population).to_bytes()


def signed(header_and_payload):
    """A blob with a correct checksum around whatever header and payload it is given."""
    return header_and_payload + hashlib.sha256(header_and_payload).digest()


# ---------------------------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda: Screener(1),
            TypeError,
            "argument 'index': 'int' object cannot be converted to 'PopulationIndex'",
        ),
        (
            lambda: Screener(None, 5),
            TypeError,
            "Screener.__new__() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (
            lambda: Screener(k=5),
            TypeError,
            "Screener.__new__() got an unexpected keyword argument 'k'",
        ),
        (
            lambda: Screener(None, index=None),
            TypeError,
            "Screener.__new__() got multiple values for argument 'index'",
        ),
        (
            lambda: Screener(k_threshold=2**31),
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        (
            lambda: Screener().assess(),
            TypeError,
            "Screener.assess() missing 1 required positional argument: 'trade'",
        ),
        (
            lambda: Screener().assess({}, {}),
            TypeError,
            "Screener.assess() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: Screener().assess([]),
            TypeError,
            "argument 'trade': 'list' object cannot be converted to 'PyDict'",
        ),
        (
            lambda: Screener().assess_many([{}, {}, 7]),
            TypeError,
            "argument 'trades': 'int' object at position 2 cannot be converted to 'PyDict'",
        ),
        (
            lambda: Screener().assess_many(7),
            TypeError,
            "argument 'trades': 'int' object is not iterable",
        ),
        (
            lambda: PopulationIndex([{}, "x"]),
            TypeError,
            "argument 'entries': 'str' object at position 1 cannot be converted to 'PyDict'",
        ),
        (
            lambda: PopulationIndex(None),
            TypeError,
            "argument 'entries': 'NoneType' object is not iterable",
        ),
        (
            lambda: PopulationIndex().add(),
            TypeError,
            "PopulationIndex.add() missing 1 required positional argument: 'entries'",
        ),
        (
            lambda: PopulationIndex().merge([]),
            TypeError,
            "argument 'other': 'list' object cannot be converted to 'PopulationIndex'",
        ),
        (
            lambda: PopulationIndex.from_bytes("x"),
            TypeError,
            "argument 'data': 'str' object cannot be converted to 'PyBytes'",
        ),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message


@pytest.mark.parametrize("name", ["k_threshold", "l_threshold", "reconstruction_threshold"])
@pytest.mark.parametrize("value", [None, "3", [], 10**400])
def test_threshold_errors_are_those_of_the_engine(name, value):
    with pytest.raises(Exception) as expected:
        RiskEngineCore(**{name: value})
    with pytest.raises(Exception) as caught:
        Screener(**{name: value})
    assert type(caught.value) is type(expected.value)
    assert str(caught.value) == str(expected.value)


def test_thresholds_and_index_are_kept():
    index = PopulationIndex()
    screener = Screener(index, k_threshold=True, l_threshold=2, reconstruction_threshold=0.5)
    assert screener.index is index
    assert (screener.k_threshold, screener.l_threshold, screener.reconstruction_threshold) == (
        1,
        2.0,
        0.5,
    )
    assert type(screener.l_threshold) is float
    assert Screener(None).index is None
    assert (Screener().k_threshold, Screener().l_threshold) == (5, 3.0)


def test_a_trade_whose_lookup_raises_fails_the_call_unchanged():
    trade = {HostileKey("sector", Boom("sector")): 1}
    screener = Screener(PopulationIndex(POPULATION))
    with pytest.raises(Boom, match="sector"):
        screener.assess(trade)
    with pytest.raises(Boom, match="sector"):
        screener.assess_many([{}, trade])


def test_an_iterator_that_raises_fails_the_call():
    def trades():
        yield TRADE
        raise Boom("halfway")

    with pytest.raises(Boom, match="halfway"):
        Screener().assess_many(trades())


# ---------------------------------------------------------------------------------------------
# What the index counts


def test_counts_entries_groups_and_skipped_entries():
    unreadable = {HostileKey("region", Boom("region")): 1}
    index = PopulationIndex(iter([*POPULATION, unreadable, unreadable]))
    assert (len(index), index.skipped, index.group_count) == (6, 2, 3)
    assert repr(index) == "<PopulationIndex: 6 entries in 3 groups, 2 skipped>"
    index.add([TRADE])
    assert (len(index), index.skipped, index.group_count) == (7, 2, 3)


@pytest.mark.parametrize("distinct", [2, 3, 8, 9, 34, 40, 41, 200])
def test_a_key_with_many_distinct_texts(distinct):
    # The counts of a key's texts are kept in place, then in a list, then looked up: each
    # way must count alike, merged and read back too.
    population = [
        dict(TRADE, client_profile_class=f"c{i % distinct}", jurisdiction_class=f"j{i % 7}")
        for i in range(3 * distinct + 5)
    ]
    engine = RiskEngineCore()
    index = PopulationIndex(population[::2])
    index.merge(PopulationIndex(population[1::2]))
    for screener_index in (index, PopulationIndex.from_bytes(index.to_bytes())):
        assert strip(Screener(screener_index).assess(TRADE)) == strip(
            engine.assess_risk(TRADE, population)
        )
    assert index.to_bytes() == PopulationIndex(population).to_bytes()


def test_an_empty_index_is_an_empty_population():
    engine = RiskEngineCore()
    screened = Screener(PopulationIndex()).assess(TRADE)
    assert strip(screened) == strip(engine.assess_risk(TRADE, []))
    assert screened["k_anonymity_score"] == 1


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param([TRADE, 1], id="item"),
        pytest.param(None, id="iterator"),
    ],
)
def test_a_failed_add_leaves_the_index_as_it_was(bad):
    def entries():
        yield TRADE
        yield dict(TRADE, sector="other")
        raise Boom("halfway")

    for index in (PopulationIndex(), PopulationIndex(POPULATION)):
        before = index.to_bytes()
        with pytest.raises((TypeError, Boom)):
            index.add(entries() if bad is None else bad)
        assert index.to_bytes() == before


def test_add_and_screen_in_turn_see_the_index_as_it_is_then():
    # The trades' iterator grows the index between assessments; each assessment counts the
    # population added so far, as assess_risk over that population does.
    engine = RiskEngineCore()
    index = PopulationIndex()
    seen = []

    def trades():
        for entry in POPULATION:
            index.add([entry])
            seen.append(entry)
            yield TRADE

    screened = Screener(index).assess_many(trades())
    expected = [
        strip(engine.assess_risk(TRADE, POPULATION[: i + 1])) for i in range(len(POPULATION))
    ]
    assert [strip(r) for r in screened] == expected


@pytest.mark.parametrize("width", [0, 50, 70, 200])
def test_keys_short_and_long_are_counted_as_the_population_counts_them(width):
    # Sectors of 40 lengths from `width` on: keys short enough to be kept beside their counts
    # and keys too long for that, in an index that grows (and makes room) between lookups.
    engine = RiskEngineCore()
    population = [
        dict(TRADE, sector="s" * (width + i % 40), liquidity_tier=i % 2) for i in range(600)
    ]
    subjects = [
        population[0],
        population[39],
        dict(population[5], trade_size_bucket=99),  # its group is there, its key is not
        dict(TRADE, sector="s" * (width + 39) + "x"),  # neither is there
    ]
    index = PopulationIndex()
    screener = Screener(index)
    for part in range(3):
        index.add(population[part::3])
        counted = [e for p in range(part + 1) for e in population[p::3]]
        for subject in subjects:
            assert strip(screener.assess(subject)) == strip(engine.assess_risk(subject, counted))


class Key(str):
    """A str subclass key: a lookup by the field name finds it."""


class Word(str):
    """A str subclass value, read by its characters."""


def _decoded(entry):
    return json.loads(json.dumps(entry))


# Entries as JSON decodes them are read in one walk over their items; each of these is read
# by lookups instead, and must count exactly as population mode counts it.
LOOKED_UP = {
    "str subclass key": lambda e: {Key(k) if k == "sector" else k: v for k, v in e.items()},
    "non-ASCII key beside the names": lambda e: dict(e, **{"sécteur": "x"}),
    "many items": lambda e: dict(e, **{f"extra_{i}": i for i in range(20)}),
    "bool tier": lambda e: dict(e, liquidity_tier=True),
    "tier past a C long": lambda e: dict(e, volatility_tier=2**70),
    "tier past 32 bits": lambda e: dict(e, volatility_tier=2**40),
    "text tier": lambda e: dict(e, trade_size_bucket="2"),
    "float tier": lambda e: dict(e, trade_size_bucket=2.0),
    "non-ASCII text": lambda e: dict(e, sector="é"),
    "lone surrogate": lambda e: dict(e, region="\ud800"),
    "str subclass text": lambda e: dict(e, sector=Word(e["sector"])),
    "number for a text": lambda e: dict(e, client_profile_class=5),
}


@pytest.mark.parametrize("kind", sorted(LOOKED_UP))
def test_entries_of_every_kind_count_as_population_mode_counts_them(kind):
    engine = RiskEngineCore()
    profiles = [dict(TRADE), dict(TRADE, sector="Tech", liquidity_tier=1)]
    population = []
    for i in range(24):
        entry = _decoded(dict(profiles[i % 2], jurisdiction_class=f"J{i % 5}"))
        population.append(LOOKED_UP[kind](entry) if i % 3 == 0 else entry)
    screener = Screener(PopulationIndex(population))
    # The screener reads a whole-number float tier as the integer; _core is given the integer.
    read = [integer_tiers(entry) for entry in population]
    for subject, as_read in zip(population, read, strict=True):
        assert strip(screener.assess(subject)) == strip(engine.assess_risk(as_read, read))


def test_entries_that_change_the_index_while_it_is_built():
    # Adding to the index from inside its own add() counts both, never a partial mixture.
    index = PopulationIndex([TRADE])

    def entries():
        index.add([TRADE])
        yield TRADE

    index.add(entries())
    assert index.to_bytes() == PopulationIndex([TRADE] * 3).to_bytes()


def test_entry_code_that_drops_counted_texts_cannot_change_the_counts():
    # Reading an entry's __index__ drops the texts of the entries read before it. The group's
    # counts keep every text they count alive, so later equal texts still match them.
    class Dropper:
        def __init__(self, victims):
            self.victims = victims

        def __index__(self):
            for victim in self.victims:
                victim.clear()
            return 1

    def population():
        texts = ["".join(["profile-", str(i % 2), "-x" * 20]) for i in range(4)]
        first = [
            {"client_profile_class": texts[i], "jurisdiction_class": texts[i][::-1]}
            for i in range(2)
        ]
        rest = [{"client_profile_class": t, "jurisdiction_class": t[::-1]} for t in texts[2:]]
        dropper = {"liquidity_tier": Dropper(first)}
        return [*first, dropper, *rest]

    # Entries 0 and 2, 1 and 3 share their texts: 2/4 and 2/4, one bit each; the dropper
    # entry has neither attribute.
    engine = RiskEngineCore()
    assert engine.assess_risk({}, population())["l_diversity_score"] == 1.0
    assert Screener(PopulationIndex(population())).assess({})["l_diversity_score"] == 1.0


# ---------------------------------------------------------------------------------------------
# The byte form


def test_the_byte_form_is_canonical_and_round_trips():
    blob = blob_of()
    assert blob == blob_of(list(reversed(POPULATION)))
    assert PopulationIndex.from_bytes(blob).to_bytes() == blob
    assert PopulationIndex.from_bytes(bytearray(blob)).to_bytes() == blob
    assert PopulationIndex.from_bytes(memoryview(blob)).to_bytes() == blob
    # Long texts and large counts take several bytes to write.
    big = [dict(TRADE, sector="s" * 300)] * 200
    assert PopulationIndex.from_bytes(blob_of(big)).to_bytes() == blob_of(big)


def test_pickle_and_copy_go_through_the_byte_form():
    index = PopulationIndex(POPULATION)
    for clone in (pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)):
        assert type(clone) is PopulationIndex
        assert clone is not index
        assert clone.to_bytes() == index.to_bytes()
        assert (len(clone), clone.skipped, clone.group_count) == (6, 0, 3)


def test_every_truncation_and_every_bit_flip_is_refused():
    blob = blob_of()
    for size in range(len(blob)):
        with pytest.raises(ValueError):
            PopulationIndex.from_bytes(blob[:size])
    for bit in range(len(blob) * 8):
        damaged = bytearray(blob)
        damaged[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError):
            PopulationIndex.from_bytes(bytes(damaged))


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"", "data is not a population index"),
        (b"{}", "data is not a population index"),
        (pickle.dumps([1, 2]), "data is not a population index"),
        (blob_of()[:HEADER], "population index is truncated"),
        (blob_of() + b"\0", "population index is followed by unexpected data"),
        (
            blob_of()[:-1] + bytes([blob_of()[-1] ^ 1]),
            "population index checksum does not match: the data is corrupted",
        ),
        (
            signed(blob_of()[:8] + struct.pack("<I", 2) + blob_of()[12:-DIGEST]),
            "population index format version 2 is not supported (this build reads version 1)",
        ),
        (
            signed(blob_of()[:12] + struct.pack("<I", 1) + blob_of()[16:-DIGEST]),
            "population index has unknown flags",
        ),
    ],
)
def test_foreign_and_damaged_data_is_named(data, message):
    with pytest.raises(ValueError) as caught:
        PopulationIndex.from_bytes(data)
    assert str(caught.value) == message


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(population=populations(max_size=12), data=st.data())
def test_a_payload_changed_and_signed_again_is_refused_or_read_exactly(population, data):
    # A checksum only catches accidents. A payload written by someone else, with a correct
    # checksum, is either refused or read as exactly the index it describes: it is the
    # canonical form of what was read, with counts that agree.
    blob = blob_of(population)
    payload = bytearray(blob[HEADER:-DIGEST])
    for _ in range(data.draw(st.integers(1, 3))):
        position = data.draw(st.integers(0, len(payload) - 1))
        action = data.draw(st.sampled_from(["set", "insert", "delete"]))
        byte = data.draw(st.integers(0, 255))
        if action == "set":
            payload[position] = byte
        elif action == "insert":
            payload.insert(position, byte)
        elif len(payload) > 1:
            del payload[position]
    changed = signed(blob[: HEADER - 8] + struct.pack("<Q", len(payload)) + bytes(payload))
    try:
        index = PopulationIndex.from_bytes(changed)
    except ValueError as error:
        assert str(error).startswith("population index is corrupted: ")
    else:
        assert index.to_bytes() == changed
        assert PopulationIndex.from_bytes(index.to_bytes()).to_bytes() == changed
        Screener(index).assess({})


# ---------------------------------------------------------------------------------------------
# Blobs written by hand: the byte form as this file reads it, with a correct checksum, so that
# only the reader's checks of meaning stand between a lying blob and a screening.

MAX = 2**64 - 1
CORRUPTED = "population index is corrupted: "
PROFILE_FIELDS = FIELDS[:8]  # a profile keeps every field but the settlement category


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(data):
    return varint(len(data)) + data


def profile_of(trade):
    """An entry's profile: each field a tag byte, then a text's length and bytes, or a tier."""
    out = b""
    for name in PROFILE_FIELDS:
        value = trade.get(name)
        if value is None:
            out += b"\0"
        elif isinstance(value, int):
            out += b"\1" + struct.pack("<i", value)
        else:
            out += b"\1" + struct.pack("<I", len(value.encode())) + value.encode()
    return out


def written(keys, profiles=(), *, entries=None, skipped=0):
    """The byte form of an index of `keys`, each (key, entries, client profile texts,
    jurisdiction texts) with the texts' counts, written in the order given; `profiles` are
    (entry, count) pairs."""
    texts = sorted({t for _, _, *counts in keys for by_text in counts for t in by_text})
    number = {t: i for i, t in enumerate(texts)}
    payload = varint(sum(k[1] for k in keys) if entries is None else entries) + varint(skipped)
    payload += varint(len(texts)) + b"".join(map(text, texts))
    payload += varint(len(keys))
    for key, size, *counts in keys:
        payload += text(key) + varint(size)
        for by_text in counts:
            pairs = sorted((number[t], n) for t, n in by_text.items())
            payload += varint(len(pairs)) + b"".join(varint(t) + varint(n) for t, n in pairs)
    encoded = sorted((profile_of(trade), n) for trade, n in profiles)
    payload += varint(len(encoded)) + b"".join(text(p) + varint(n) for p, n in encoded)
    return signed(b"\x89TAINDX\n" + struct.pack("<IIQ", 1, 0, len(payload)) + payload)


def test_blobs_written_by_hand_are_those_the_index_writes():
    plain = {"asset_class": "a", "sector": "é\0", "liquidity_tier": -(2**31)}
    plain["volatility_tier"] = 2**31 - 1
    joined = {"asset_class": "x|y", "region": "r", "trade_size_bucket": 0}
    joined["client_profile_class"] = "p"
    keys = [
        (b"a|\xc3\xa9\0||-2147483648|2147483647|", 2, {}, {}),
        (b"x|y||r|||0", 1, {b"p": 1}, {}),
    ]
    assert written(keys, [(joined, 1)]) == blob_of([plain, plain, joined])


@pytest.mark.parametrize(
    "key",
    [
        *(f"equity|technology|EU|{t}|3|1".encode() for t in ["01", "-0", "+1", " 1", "1 ", "abc"]),
        *(f"equity|technology|EU|{t}|3|1".encode() for t in ["2147483648", "-2147483649", "0x1"]),
        b"equity|technology|EU|2|007|1",
        b"equity|technology|EU|2|3|-00",
        "equity|technology|EU|٢|3|1".encode(),
    ],
)
def test_a_key_spelt_unlike_its_values_is_refused(key):
    # Lookups compare a key's bytes, explanations read its values: "01" would be no subject's
    # key to one and tier 1 to the other, so that explain would call a blocked trade sendable.
    blob = written([(key, 40, {b"retail": 40}, {b"onshore": 40})])
    with pytest.raises(ValueError) as caught:
        PopulationIndex.from_bytes(blob)
    assert str(caught.value) == CORRUPTED + "a key that is not the key of its values"


def test_keys_written_twice_or_out_of_order_are_refused():
    one, two = b"a|b|c|1|2|3", b"a|b|c|1|2|4"
    for keys in ([one, one], [two, one]):
        with pytest.raises(ValueError, match="keys out of order"):
            PopulationIndex.from_bytes(written([(key, 1, {}, {}) for key in keys]))


JOINED = b"a|b|c|d|1|2|3"  # the key of three different ways to place the "|"
SPLITS = [
    {"asset_class": "a|b", "sector": "c", "region": "d"},
    {"asset_class": "a", "sector": "b|c", "region": "d"},
    {"asset_class": "a", "sector": "b", "region": "c|d"},
]


def joined_entry(split, **more):
    return dict(SPLITS[split], liquidity_tier=1, volatility_tier=2, trade_size_bucket=3, **more)


@pytest.mark.parametrize(
    ("keys", "profiles"),
    [
        # Profiles whose counts wrap around to the key's 7 entries.
        (
            [(JOINED, 7, {f"z{i}".encode(): 1 for i in range(5)}, {})],
            [
                (joined_entry(0), 2**63),
                (joined_entry(1), 2**63 + 2),
                *((joined_entry(2, client_profile_class=f"z{i}"), 1) for i in range(5)),
            ],
        ),
        # Keys whose entries wrap around to the total.
        ([(b"a|b|c|1|2|3", 2**63, {}, {}), (b"a|b|c|1|2|4", 2**63 + 1, {}, {})], []),
        # Attribute counts that wrap around to fewer than the key's entries.
        ([(b"a|b|c|1|2|3", 3, {b"p": 2**63, b"q": 2**63 + 1}, {})], []),
    ],
    ids=["profiles", "keys", "texts"],
)
def test_counts_that_wrap_around_are_refused(keys, profiles):
    blob = written(keys, profiles, entries=sum(k[1] for k in keys) % 2**64)
    with pytest.raises(ValueError) as caught:
        PopulationIndex.from_bytes(blob)
    assert str(caught.value) == CORRUPTED + "counts overflow"


def test_totals_that_would_overflow_are_refused_and_change_nothing():
    half = written([(b"a|b|c|1|2|3", 2**63, {}, {})])
    rest = written([(b"a|b|c|1|2|4", 2**63 - 1, {}, {})])
    full = written([(b"a|b|c|1|2|3", 2**63, {}, {}), (b"a|b|c|1|2|4", 2**63 - 1, {}, {})])
    index = PopulationIndex.from_bytes(half)
    index.merge(PopulationIndex.from_bytes(rest))  # exactly as many as fit
    assert index.to_bytes() == full
    unreadable = {HostileKey("region", Boom("region")): 1}
    skipped = PopulationIndex.from_bytes(written([], skipped=MAX))
    for target, change in [
        (index, lambda i: i.merge(PopulationIndex.from_bytes(half))),
        (index, lambda i: i.merge(i)),
        (index, lambda i: i.add([TRADE])),
        (PopulationIndex.from_bytes(half), lambda i: i.merge(i)),
        (skipped, lambda i: i.merge(i)),
        (skipped, lambda i: i.add([unreadable])),
    ]:
        before = target.to_bytes()
        with pytest.raises(OverflowError, match="population index counts would overflow"):
            change(target)
        assert target.to_bytes() == before
        Screener(target).assess(TRADE)
