"""The package's optional extras: which modules each needs, and the line that installs it.

A run checks the extras its options need before it does any work, so that a missing one
ends it at once with the command to install it, not after every trade is screened. The
install line fits how the package was installed: from a source tree (pip records the
tree in the distribution's ``direct_url.json``), the tree is named; else the package's
name on the index.
"""

from __future__ import annotations

import importlib
import json
import os
from collections.abc import Iterable
from urllib.parse import unquote, urlparse

from trade_anonymity.records._common import UnusableInput

DISTRIBUTION = "trade-anonymity"

# The modules each extra brings, as pyproject.toml lists them.
EXTRA_MODULES = {
    "report": ("jinja2", "matplotlib"),
    "parquet": ("pyarrow", "pyarrow.parquet"),
    "zstd": ("zstandard",),
    "spark": ("pyspark", "pyarrow", "pandas"),
    "service": ("starlette", "uvicorn", "prometheus_client"),
}


def source_tree(direct_url: str | None) -> str | None:
    """The local directory a ``direct_url.json`` text says the package was installed from,
    or None: installed from an index, a wheel or an archive, or nothing recorded."""
    if not direct_url:
        return None
    try:
        record = json.loads(direct_url)
    except ValueError:
        return None
    if not isinstance(record, dict) or "dir_info" not in record:
        return None
    url = record.get("url")
    if not isinstance(url, str):
        return None
    parsed = urlparse(url)
    if parsed.scheme != "file":
        return None
    return unquote(parsed.path) or None


def _installed_direct_url() -> str | None:
    from importlib import metadata  # read only when a hint is needed

    try:
        return metadata.distribution(DISTRIBUTION).read_text("direct_url.json")
    except metadata.PackageNotFoundError:
        return None


def install_line(extra: str, direct_url: str | None = None, *, here: str | None = None) -> str:
    """``pip install '.[extra]'`` when the package came from the source tree ``here`` is in
    (another tree by its path), else ``pip install 'trade-anonymity[extra]'``. Without
    ``direct_url``, the installed distribution's record is read."""
    if direct_url is None:
        direct_url = _installed_direct_url()
    tree = source_tree(direct_url)
    if tree is None:
        return f"pip install '{DISTRIBUTION}[{extra}]'"
    here = os.getcwd() if here is None else here
    try:
        same = os.path.samefile(tree, here)
    except OSError:
        same = os.path.normpath(tree) == os.path.normpath(here)
    return f"pip install '{'.' if same else tree}[{extra}]'"


def missing_module(extra: str) -> str | None:
    """The first module of ``extra`` that cannot be imported, or None when all can."""
    for module in EXTRA_MODULES[extra]:
        try:
            importlib.import_module(module)
        except ImportError:
            return module
    return None


class MissingExtra(UnusableInput):
    """An option needs an extra that is not installed; the message says how to install it."""


def require(needs: Iterable[tuple[str, str]]) -> None:
    """Raises MissingExtra for the first (what, extra) pair whose extra is not installed;
    ``what`` names the option or input that needs it."""
    for what, extra in needs:
        module = missing_module(extra)
        if module is not None:
            raise MissingExtra(
                f"{what} needs the '{extra}' extra ({module} is not installed): "
                f"{install_line(extra)}"
            )
