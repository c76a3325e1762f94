"""The version of the tool, for the records a run and a report make."""

from __future__ import annotations

import _core


def tool_version() -> str:
    """The installed distribution's version; where it is not installed (run from a build
    folder), the engine's, which is built from the same project version."""
    from importlib import metadata  # read when a record is made, not at every start

    try:
        return metadata.version("trade-anonymity")
    except metadata.PackageNotFoundError:
        return str(_core.__version__)
