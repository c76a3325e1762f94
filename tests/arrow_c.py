"""Arrow C data interface structures built by hand with ctypes, for feeding malformed arrays.

`CArray` and `CSchema` hold every byte they point to; their release callbacks only mark the
struct released.  `HandBuilt(schema, array)` offers the pair through `__arrow_c_array__`.
"""

from __future__ import annotations

import ctypes
from collections.abc import Sequence

NULLABLE = 2


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SchemaRelease),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ArrayRelease),
    ("private_data", ctypes.c_void_p),
]


@SchemaRelease
def _release_schema(schema):
    schema.contents.release = SchemaRelease()


@ArrayRelease
def _release_array(array):
    array.contents.release = ArrayRelease()


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_SCHEMA_NAME = b"arrow_schema"
_ARRAY_NAME = b"arrow_array"


class CSchema:
    def __init__(
        self,
        fmt: str,
        name: str | None = None,
        children: Sequence[CSchema] = (),
        dictionary: CSchema | None = None,
    ):
        self.children = list(children)
        self.dictionary = dictionary
        self._format = fmt.encode()
        self._name = None if name is None else name.encode()
        self._child_ptrs = (ctypes.POINTER(ArrowSchema) * max(len(children), 1))(
            *[ctypes.pointer(c.struct) for c in children]
        )
        self.struct = ArrowSchema(
            format=self._format,
            name=self._name,
            flags=NULLABLE,
            n_children=len(children),
            children=self._child_ptrs if children else None,
            dictionary=ctypes.pointer(dictionary.struct) if dictionary else None,
            release=_release_schema,
        )


def struct_of(columns: dict[str, CSchema]) -> CSchema:
    named = []
    for name, column in columns.items():
        column.struct.name = column._name = name.encode()
        named.append(column)
    return CSchema("+s", children=named)


class CArray:
    def __init__(
        self,
        length: int,
        buffers: Sequence[bytes | None],
        *,
        offset: int = 0,
        null_count: int = 0,
        children: Sequence[CArray] = (),
        dictionary: CArray | None = None,
    ):
        self.children = list(children)
        self.dictionary = dictionary
        # Each buffer padded, so that a read just past the declared end is still ours.
        self._data = [
            None if b is None else ctypes.create_string_buffer(b, len(b) + 64) for b in buffers
        ]
        self._buffer_ptrs = (ctypes.c_void_p * max(len(buffers), 1))(
            *[None if d is None else ctypes.addressof(d) for d in self._data]
        )
        self._child_ptrs = (ctypes.POINTER(ArrowArray) * max(len(children), 1))(
            *[ctypes.pointer(c.struct) for c in children]
        )
        self.struct = ArrowArray(
            length=length,
            null_count=null_count,
            offset=offset,
            n_buffers=len(buffers),
            n_children=len(children),
            buffers=self._buffer_ptrs,
            children=self._child_ptrs if children else None,
            dictionary=ctypes.pointer(dictionary.struct) if dictionary else None,
            release=_release_array,
        )


class HandBuilt:
    """Offers a hand-built schema and array through the PyCapsule interface."""

    def __init__(self, schema: CSchema, array: CArray):
        self.schema = schema
        self.array = array

    def __arrow_c_array__(self, requested_schema=None):
        return (
            _capsule_new(ctypes.addressof(self.schema.struct), _SCHEMA_NAME, None),
            _capsule_new(ctypes.addressof(self.array.struct), _ARRAY_NAME, None),
        )


def int32s(*values: int) -> bytes:
    return b"".join(v.to_bytes(4, "little", signed=True) for v in values)


def int64s(*values: int) -> bytes:
    return b"".join(v.to_bytes(8, "little", signed=True) for v in values)


def bits(*flags: bool) -> bytes:
    out = bytearray((len(flags) + 7) // 8)
    for i, flag in enumerate(flags):
        if flag:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def string_column(*texts: bytes, offsets: Sequence[int] | None = None) -> CArray:
    if offsets is None:
        offsets = [0]
        for t in texts:
            offsets.append(offsets[-1] + len(t))
    return CArray(len(offsets) - 1, [None, int32s(*offsets), b"".join(texts)])


def view(size: int, *, inline: bytes = b"", buffer: int = 0, offset: int = 0) -> bytes:
    """One 16-byte string_view element."""
    head = size.to_bytes(4, "little", signed=True)
    if size <= 12:
        return head + inline.ljust(12, b"\0")
    return head + b"\0\0\0\0" + int32s(buffer, offset)
