"""Generated populations of trade dictionaries, friendly and hostile, for tests that compare a
path over a whole population with RiskEngineCore.assess_risk.

Vocabularies are small so that keys collide and groups are large; texts hold "|" so that
different records share a key; values of the wrong type, lone surrogates, subclasses of
str and dict, objects with __index__ and keys whose comparison raises all appear. Every
hostile object is deterministic: reading it twice gives the same record.
"""

from __future__ import annotations

from hypothesis import strategies as st

from trade_fields import FIELDS, TEXT_FIELDS, Boom, HostileKey, Index


class Text(str):
    """A str subclass whose methods lie; the engine reads its characters."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True

    def __str__(self):
        return "lie"


class RaisingIndex:
    def __index__(self):
        raise Boom("index")

    def __repr__(self):
        return "RaisingIndex()"


class LyingDict(dict):
    """Plain lookups must not consult these."""

    def __getitem__(self, key):
        return "lie"

    def get(self, key, default=None):
        return "lie"

    def __missing__(self, key):
        return "lie"


# "|" inside the texts makes records with different fields share a key: "a|b" + "" and
# "a" + "b" join alike.
plain_texts = st.sampled_from(["", "a", "b", "a|b", "|", "b|", "A", "C1"])
odd_texts = st.one_of(
    st.builds(Text, plain_texts),
    st.sampled_from(["\ud800", "a\ud800", "é", "日本"]),
    st.sampled_from([None, 5, b"a", 2.0, ["a"]]),
)
text_values = st.one_of(plain_texts, plain_texts, plain_texts, odd_texts)
plain_ints = st.sampled_from([0, 1, 2, 4, -1])
odd_ints = st.one_of(
    st.sampled_from([True, False, None, "2", 2.0, 2**31, -(2**31) - 1, 2**31 - 1, -(2**31)]),
    st.builds(Index, plain_ints),
    st.just(RaisingIndex()),
)
int_values = st.one_of(plain_ints, plain_ints, plain_ints, odd_ints)


@st.composite
def trades(draw, hostile=True):
    """A trade dictionary; with `hostile`, its lookups may raise."""
    record = {}
    for name in FIELDS:
        if draw(st.integers(0, 4)) == 0:
            continue  # absent
        values = text_values if name in TEXT_FIELDS else int_values
        record[name] = draw(values)
    if draw(st.integers(0, 9)) == 0:
        record["extra"] = "ignored"
    kind = draw(st.integers(0, 19)) if hostile else 1
    absent = [name for name in FIELDS if name not in record]
    if kind == 0 and absent:
        # Collides with a field name and raises when compared with it: the lookup raises.
        record[HostileKey(draw(st.sampled_from(absent)), Boom("lookup"))] = 1
    if kind == 2:
        return LyingDict(record)
    return record


@st.composite
def populations(draw, max_size=40):
    """Entries drawn around a few profiles, so that groups are large and keys shared; each
    entry changes some fields of its profile, and some entries are new altogether."""
    profiles = draw(st.lists(trades(hostile=False), min_size=1, max_size=3))
    entries = []
    for _ in range(draw(st.integers(0, max_size))):
        if draw(st.integers(0, 5)) == 0:
            entries.append(draw(trades()))
            continue
        entry = dict(draw(st.sampled_from(profiles)))
        for name in draw(st.lists(st.sampled_from(FIELDS), max_size=3)):
            values = text_values if name in TEXT_FIELDS else int_values
            entry[name] = draw(values)
        entries.append(entry)
    return entries


def strip(assessment):
    """An assessment without its timestamp."""
    return {key: value for key, value in assessment.items() if key != "assessed_at"}


def readable(trade):
    """Whether assess_risk can read the trade (its lookups do not raise)."""
    return not any(isinstance(key, HostileKey) for key in trade)
