"""The exceptions that end a run or a request wherever they are raised."""

from __future__ import annotations


class Terminated(BaseException):
    """SIGTERM arrived. A BaseException, like KeyboardInterrupt, so no handler for
    Exception takes it for an ordinary failure."""


# Exceptions that end the run wherever they are raised: never turned into an error
# record of one trade.
ENDS_THE_RUN = (KeyboardInterrupt, SystemExit, GeneratorExit, Terminated)
