"""An input's bytes: read once, hashed and counted on the way, decompressed as a stream."""

from __future__ import annotations

import bz2
import gzip
import hashlib
import io
import lzma
import os
import stat
import sys
import zlib
from collections.abc import Callable
from typing import IO, Any, Protocol, cast

from trade_anonymity.records._common import CHUNK_SIZE, UnusableInput, missing_extra

_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bzip2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)
_MAGIC_LENGTH = max(len(magic) for magic, _ in _MAGIC)
_WHITESPACE = b" \t\r\n\xef\xbb\xbf"  # and the bytes of a byte order mark

# zstd input is fed to the decompressor in slices this long: one call's output is then
# bounded (a zstd block expands at most 32768-fold), whatever the input holds.
_ZSTD_FEED = 1024


class Readable(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


class RawInput:
    """The raw bytes of a file or of standard input, hashed and counted as they are read.

    The hash covers every byte read; it is only returned once the end has been
    reached, so that it never describes part of an input. Without ``digest`` there is
    none: the caller has no use for it.
    """

    def __init__(
        self,
        name: str,
        read: Callable[[int], bytes],
        close: Callable[[], None],
        size: int | None = None,
        *,
        digest: bool = True,
        current_size: Callable[[], int] | None = None,
    ) -> None:
        self.name = name
        # The input's length in bytes when it is a regular file, for progress.
        self.size = size
        self._read = read
        self._close = close
        self._current_size = current_size
        self._hash = hashlib.sha256() if digest else None
        self._pending = b""
        self.bytes_read = 0
        self.at_end = False

    @classmethod
    def open(cls, path: str, *, digest: bool = True) -> RawInput:
        if path == "-":
            return cls._stdin(digest)
        try:
            handle = open(path, "rb", buffering=0)  # noqa: SIM115 - closed by close()
        except OSError as exc:
            raise UnusableInput(f"{path}: cannot read: {_reason(exc)}") from None
        try:
            status = os.fstat(handle.fileno())
        except OSError:
            status = None
        size = status.st_size if status is not None and stat.S_ISREG(status.st_mode) else None
        fileno = handle.fileno()
        return cls(
            path,
            handle.read,
            handle.close,
            size,
            digest=digest,
            current_size=lambda: os.fstat(fileno).st_size,
        )

    @classmethod
    def _stdin(cls, digest: bool) -> RawInput:
        stream = sys.stdin
        if stream is None:
            raise UnusableInput("<stdin>: no standard input")
        buffer = getattr(stream, "buffer", None)
        if buffer is not None:
            # read1 returns what the pipe has, so a slow writer is not waited for.
            read = getattr(buffer, "read1", buffer.read)
            return cls("<stdin>", read, lambda: None, digest=digest)
        text_stream: IO[str] = stream

        def read_text(size: int) -> bytes:
            return text_stream.read(size).encode("utf-8", "surrogatepass")

        return cls("<stdin>", read_text, lambda: None, digest=digest)

    def _fill(self, size: int) -> bytes:
        try:
            data = self._read(size)
        except OSError as exc:
            raise UnusableInput(f"{self.name}: cannot read: {_reason(exc)}") from None
        if data is None:
            # A non-blocking descriptor with nothing ready: not the end of the input.
            raise UnusableInput(f"{self.name}: cannot read: the input is non-blocking")
        if data:
            if self._hash is not None:
                self._hash.update(data)
            self.bytes_read += len(data)
        else:
            self.at_end = True
        return bytes(data)

    def peek(self, size: int) -> bytes:
        """At least ``size`` bytes from the current position unless the input ends first."""
        while len(self._pending) < size and not self.at_end:
            self._pending += self._fill(size - len(self._pending))
        return self._pending[:size]

    def read(self, size: int = CHUNK_SIZE, /) -> bytes:
        if size < 0:
            size = CHUNK_SIZE
        if self._pending:
            data, self._pending = self._pending[:size], self._pending[size:]
            return data
        if self.at_end:
            return b""
        return self._fill(size)

    @property
    def digest(self) -> bool:
        return self._hash is not None

    def drain(self) -> None:
        """Read to the end, so that the hash covers the whole input."""
        self._pending = b""
        while not self.at_end:
            self._fill(CHUNK_SIZE)

    def current_size(self) -> int | None:
        """The length of a regular file now (None for any other input)."""
        if self._current_size is None or self.size is None:
            return None
        try:
            return self._current_size()
        except OSError as exc:
            raise UnusableInput(f"{self.name}: cannot read: {_reason(exc)}") from None

    @property
    def sha256(self) -> str | None:
        return self._hash.hexdigest() if self.at_end and self._hash is not None else None

    def close(self) -> None:
        self._close()


def sniff_compression(raw: RawInput) -> str | None:
    head = raw.peek(_MAGIC_LENGTH)
    for magic, kind in _MAGIC:
        if head.startswith(magic):
            return kind
    return None


class _ZstdReader:
    """zstd frames one after another, with a cut frame reported instead of ignored."""

    def __init__(self, raw: RawInput) -> None:
        import zstandard

        self._zstd = zstandard
        self._raw = raw
        self._decompressor = zstandard.ZstdDecompressor()
        self._frame = self._decompressor.decompressobj()
        self._frame_started = False
        self._input = memoryview(b"")
        self._offset = 0
        self._output: list[bytes] = []
        self._output_size = 0

    def read(self, size: int = CHUNK_SIZE, /) -> bytes:
        while self._output_size < size:
            if self._offset >= len(self._input):
                data = self._raw.read(CHUNK_SIZE)
                if not data:
                    if self._frame_started:
                        raise EOFError("compressed data ended before the end of a frame")
                    break
                self._input, self._offset = memoryview(data), 0
            piece = self._input[self._offset : self._offset + _ZSTD_FEED]
            self._offset += len(piece)
            self._frame_started = True
            out = self._frame.decompress(piece)
            if out:
                self._output.append(out)
                self._output_size += len(out)
            if self._frame.eof:
                # What the frame did not use starts the next one: step back over it.
                self._offset -= len(self._frame.unused_data)
                self._frame = self._decompressor.decompressobj()
                self._frame_started = False
        data = b"".join(self._output)
        data, rest = data[:size], data[size:]
        self._output = [rest] if rest else []
        self._output_size = len(rest)
        return data

    def errors(self) -> tuple[type[BaseException], ...]:
        return (self._zstd.ZstdError,)


class Decoded:
    """The decompressed bytes of an input, with every decompression fault one clear error.

    ``unread`` puts bytes back at the front, so a reader can read the start of
    the data before the format's reader takes it.
    """

    def __init__(self, raw: RawInput, compression: str | None) -> None:
        self.raw = raw
        self.compression = compression
        self._front = b""
        self._errors: tuple[type[BaseException], ...] = (OSError, EOFError)
        self._source: Readable
        if compression is None:
            self._source = raw
        elif compression == "gzip":
            self._source = gzip.GzipFile(fileobj=ReadableFile(raw), mode="rb")
            self._errors += (zlib.error,)
        elif compression == "bzip2":
            self._source = bz2.BZ2File(ReadableFile(raw), mode="rb")
        elif compression == "xz":
            self._source = lzma.LZMAFile(cast(IO[bytes], ReadableFile(raw)), mode="rb")  # noqa: SIM115
            self._errors += (lzma.LZMAError,)
        else:
            try:
                zstd = _ZstdReader(raw)
            except ImportError:
                raise missing_extra(raw.name, "zstd-compressed input", "zstd") from None
            self._source = zstd
            self._errors += zstd.errors()

    def read(self, size: int = CHUNK_SIZE, /) -> bytes:
        if self._front:
            data, self._front = self._front[:size], self._front[size:]
            return data
        try:
            data = self._source.read(size)
        except self._errors as exc:
            raise UnusableInput(
                f"{self.raw.name}: corrupt {self.compression} data: {exc}"
            ) from None
        if not data:
            self.raw.drain()
        return data

    def unread(self, data: bytes) -> None:
        self._front = data + self._front

    def head(self, size: int) -> bytes:
        """Bytes from the start, left in place for the next read: up to ``size``, and
        at least the first line that is not blank unless the input ends first.

        It stops at the first read that completes such a line, so a slow writer on a
        pipe is not waited for.
        """
        data = b""
        while len(data) < size:
            piece = self.read(size - len(data))
            if not piece:
                break
            data += piece
            if b"\n" in data.lstrip(_WHITESPACE):
                break
        self.unread(data)
        return data

    def close(self) -> None:
        close = getattr(self._source, "close", None)
        try:
            if close is not None and self._source is not self.raw:
                close()
        finally:
            self.raw.close()


class ReadableFile(io.RawIOBase):
    """Anything with read(size) as the binary file object the io and decompression
    classes read from; closing it leaves the reader open (its owner closes that)."""

    def __init__(self, reader: Readable) -> None:
        super().__init__()
        self._reader = reader

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        data = self._reader.read(len(view))
        view[: len(data)] = data
        return len(data)
