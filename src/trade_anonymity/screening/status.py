"""Exit statuses of the ``trade-anonymity`` command, each with one meaning.

A pipeline gates on them, so a status never stands for two outcomes: a broken
pipe or a signal is not "a trade was blocked", and a fault of the tool is not
"the input cannot be used".
"""

from __future__ import annotations

import signal

# Every trade may be sent (``assess``); the combination is safe (``enrich``).
SENDABLE = 0
# At least one trade is blocked, an unreadable record included (``assess``); the
# combination is not safe (``enrich``).
BLOCKED = 1
# The input cannot be used: a usage error, a file that cannot be read, an input
# with no usable record or none at all, a population with no usable entry,
# standard input named twice; an output that cannot be written (a full disk, a folder
# without leave to write), which leaves no output of the run but its record.
UNUSABLE = 2
# The tool itself failed (a fault that is neither the input's nor a verdict).
INTERNAL = 3
# The shell's convention for a process ended by a signal: 128 plus its number.
# Standard output was closed by its reader (``| head``).
BROKEN_PIPE = 128 + signal.SIGPIPE
# Ctrl-C (SIGINT) and SIGTERM.
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM
