"""The few pyarrow compute kernels the columnar command line calls, by name.

pyarrow.compute, once imported, has made a documented Python function for each of several
hundred kernels: about a tenth of a second of a Parquet run, most of it with the interpreter
lock held. Its functions, and the array methods that lean on it (``cast``, ``take``,
``drop_null``, ``dictionary_decode``), all end in ``call_function`` of pyarrow._compute, which
loads in a few milliseconds; these call it the same way. Each takes and gives what the
pyarrow.compute function of its name does.
"""

from __future__ import annotations

from typing import Any

# The package first, whole: importing pyarrow._compute while another thread is still
# importing pyarrow would find pyarrow.lib half made, and fail on one thread or the other.
import pyarrow  # type: ignore[import-untyped]  # noqa: F401

try:
    from pyarrow._compute import (  # type: ignore[import-untyped]
        CastOptions,
        SetLookupOptions,
        call_function,
    )
except ImportError:  # a pyarrow that keeps them elsewhere: the public module has them
    from pyarrow.compute import (  # type: ignore[import-untyped]
        CastOptions,
        SetLookupOptions,
        call_function,
    )


def add(left: Any, right: Any) -> Any:
    return call_function("add", [left, right])


def subtract(left: Any, right: Any) -> Any:
    return call_function("subtract", [left, right])


def sum(values: Any) -> Any:
    return call_function("sum", [values])


def unique(values: Any) -> Any:
    return call_function("unique", [values])


def min_max(values: Any) -> Any:
    return call_function("min_max", [values])


def value_counts(values: Any) -> Any:
    return call_function("value_counts", [values])


def dictionary_encode(values: Any) -> Any:
    return call_function("dictionary_encode", [values])


def list_flatten(lists: Any) -> Any:
    return call_function("list_flatten", [lists])


def is_valid(values: Any) -> Any:
    return call_function("is_valid", [values])


def is_null(values: Any) -> Any:
    return call_function("is_null", [values])


def is_in(values: Any, value_set: Any) -> Any:
    return call_function("is_in", [values], SetLookupOptions(value_set))


def indices_nonzero(values: Any) -> Any:
    return call_function("indices_nonzero", [values])


def drop_null(values: Any) -> Any:
    return call_function("drop_null", [values])


def take(values: Any, indices: Any) -> Any:
    return call_function("take", [values, indices])


def cast(values: Any, target_type: Any) -> Any:
    """A safe cast (one that fails rather than lose a value), as ``values.cast`` makes."""
    return call_function("cast", [values], CastOptions.safe(target_type))


def dictionary_decode(values: Any) -> Any:
    """The values of a dictionary array, as ``values.dictionary_decode()`` gives them."""
    return take(values.dictionary, values.indices)
