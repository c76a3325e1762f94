"""Work on blocks of JSON Lines in worker threads or processes, with the outcomes taken in
input order.

The lines of JSON Lines are independent records, so a block of whole lines can be worked out
anywhere. Worker threads serve work that the engine does with the interpreter lock released.
Worker processes are forked from this one once its population index and settings are in
place, so they share them without copying. This process hands blocks out a few at a time
(memory stays flat), and takes each outcome in input order. A block whose worker failed for
any reason (a thread's call raised, a process was killed, memory ran out, a result could not
be sent back) is worked out again in this process, so a failure never loses or changes an
outcome.
"""

from __future__ import annotations

import mmap
import os
import signal
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Executor, Future, ThreadPoolExecutor
from types import TracebackType
from typing import Generic, TypeVar

from trade_anonymity.cli.interrupts import ENDS_THE_RUN

Item = TypeVar("Item")
Outcome = TypeVar("Outcome")

# At most this many workers by default: beyond it, this process's own share (reading,
# writing, counting) is the limit.
MAX_WORKERS = 8
# Blocks handed out per worker at a time: enough that no worker waits for the next one.
IN_FLIGHT_PER_WORKER = 2
# Inputs smaller than this are worked out in this process: starting workers would cost more.
MIN_PARALLEL_BYTES = 4 << 20


def in_flight(workers: int) -> int:
    """How many items ``OrderedWork`` on ``workers`` workers has handed out at most."""
    return workers * IN_FLIGHT_PER_WORKER


def can_fork() -> bool:
    # Forked workers share the index without copying; elsewhere, the work stays here.
    # (multiprocessing is loaded only for runs that fork.)
    import multiprocessing

    return sys.platform.startswith("linux") and "fork" in multiprocessing.get_all_start_methods()


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def worker_count(requested: int | None, size: int | None, *, threads: bool = False) -> int:
    """Workers for an input of ``size`` bytes (None: not a regular file): ``requested``,
    else one per usable core up to MAX_WORKERS for a large file; 0 works in this process.
    Worker processes (not ``threads``) need a platform that forks."""
    if not threads and not can_fork():
        return 0
    if requested is not None:
        return requested if requested > 1 else 0
    if size is None or size < MIN_PARALLEL_BYTES:
        return 0
    cores = usable_cores()
    return min(MAX_WORKERS, cores) if cores > 1 else 0


def _done(future: Future[Outcome] | None) -> bool:
    return future is None or future.done()


def _start_worker() -> None:
    # Ctrl-C reaches the whole process group: the run ends in this process, which stops
    # the workers. SIGTERM ends a worker at once (the run's handler is inherited).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


class OrderedWork(Generic[Item, Outcome]):
    """``function(item)`` for items, computed on ``workers`` forked processes (none: here),
    given back in the items' order. Leaving the ``with`` block stops every worker.

    With ``threads``, the workers are threads of this process instead: for a function that
    spends its time in native code without the interpreter lock, threads share everything at
    no cost, where each forked process copies this one's page tables."""

    def __init__(
        self, function: Callable[[Item], Outcome], workers: int, *, threads: bool = False
    ) -> None:
        self._function = function
        self._workers = workers
        self._executor: Executor | None = None
        if workers > 0 and threads:
            self._executor = ThreadPoolExecutor(workers, thread_name_prefix="screen")
        elif workers > 0:
            import multiprocessing
            from concurrent.futures import ProcessPoolExecutor

            self._executor = ProcessPoolExecutor(
                workers, mp_context=multiprocessing.get_context("fork"), initializer=_start_worker
            )

    def map(
        self, items: Iterable[Item], meanwhile: Callable[[], None] | None = None
    ) -> Iterator[Outcome]:
        """The outcomes in order; ``meanwhile()`` runs once the first items are handed out.

        Item k is drawn from ``items`` only once the outcome of item k - ``in_flight(workers)``
        has been taken and the caller has come back for the next one."""
        if self._executor is None:
            if meanwhile is not None:
                meanwhile()
            yield from map(self._function, items)
            return
        pending: deque[tuple[Item, Future[Outcome] | None]] = deque()
        window = in_flight(self._workers)
        for item in items:
            pending.append((item, self._submit(item)))
            if len(pending) >= window and meanwhile is not None:
                meanwhile()
                meanwhile = None
            # Outcomes go out as soon as they are in, so a slow input does not hold them.
            while pending and (len(pending) >= window or _done(pending[0][1])):
                yield self._outcome(*pending.popleft())
        if meanwhile is not None:
            meanwhile()
        while pending:
            yield self._outcome(*pending.popleft())

    def _submit(self, item: Item) -> Future[Outcome] | None:
        if self._executor is None:
            return None
        try:
            return self._executor.submit(self._function, item)
        except ENDS_THE_RUN:
            raise
        except BaseException:
            # The pool is broken (a worker died) or cannot take work: the rest is done here.
            self.stop()
            return None

    def _outcome(self, item: Item, future: Future[Outcome] | None) -> Outcome:
        if future is not None:
            try:
                return future.result()
            except ENDS_THE_RUN:
                raise
            except BaseException:
                pass
        return self._function(item)

    def stop(self) -> None:
        executor, self._executor = self._executor, None
        if executor is None:
            return
        if isinstance(executor, ThreadPoolExecutor):
            # A thread is not stopped from outside: each finishes the block it holds.
            executor.shutdown(wait=True, cancel_futures=True)
            return
        # The processes, to end them now rather than after the blocks they hold, and the
        # thread that tends them, so that no thread is left when workers are forked again.
        workers = list((getattr(executor, "_processes", None) or {}).values())
        manager = getattr(executor, "_executor_manager_thread", None)
        executor.shutdown(wait=False, cancel_futures=True)
        for process in workers:
            process.terminate()
        for process in workers:
            process.join()
        if manager is not None:
            manager.join()

    def __enter__(self) -> OrderedWork[Item, Outcome]:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.stop()


class SharedSlots:
    """Memory shared with the workers forked after it is made: for each item in flight, room
    for its input and for the bytes of its outcome, so that neither goes through a pipe.

    Item k takes slot k % ``count``; with ``count`` = ``in_flight(workers)``, ``OrderedWork``
    never has two items of one slot in hand. Only a worker puts an outcome in a slot: an item
    redone in this process keeps its bytes, since a worker of a pool that broke may still be
    writing into the slot of the item it had.
    """

    def __init__(self, count: int, input_bytes: int, output_bytes: int) -> None:
        self.count = count
        self._input_bytes = input_bytes
        self._output_bytes = output_bytes
        self._slot_bytes = input_bytes + output_bytes
        self._owner = os.getpid()
        self._memory = mmap.mmap(-1, count * self._slot_bytes)

    def put_input(self, slot: int, data: bytes) -> bool:
        """``data`` into the slot; False when it does not fit (it then goes with the item)."""
        if len(data) > self._input_bytes:
            return False
        start = slot * self._slot_bytes
        self._memory[start : start + len(data)] = data
        return True

    def input(self, slot: int, length: int) -> bytes:
        start = slot * self._slot_bytes
        return self._memory[start : start + length]

    def put_output(self, slot: int, data: bytes) -> bool:
        """In a worker, an outcome's bytes into the slot; False when they stay with the
        outcome: too long, or in this process."""
        if os.getpid() == self._owner or len(data) > self._output_bytes:
            return False
        start = slot * self._slot_bytes + self._input_bytes
        self._memory[start : start + len(data)] = data
        return True

    def write_output(self, slot: int, length: int, write: Callable[[memoryview], None]) -> None:
        """``write`` of the outcome's bytes in the slot, in place."""
        start = slot * self._slot_bytes + self._input_bytes
        with memoryview(self._memory) as memory, memory[start : start + length] as output:
            write(output)

    def close(self) -> None:
        self._memory.close()
