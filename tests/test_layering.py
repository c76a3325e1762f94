"""The command line sits on the library, never the other way round: no module of the package
outside ``cli/`` imports ``trade_anonymity.cli`` or ``argparse``.

The entry points that ``python -m`` runs (``__main__.py``) are the command line's own, so they
may start it."""

import ast
from pathlib import Path

import pytest

import trade_anonymity

PACKAGE = Path(trade_anonymity.__file__).parent
FORBIDDEN = ("trade_anonymity.cli", "argparse")


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def imports(source: str, module: str, is_package: bool = False) -> set[str]:
    """Every module the source imports, by its full name: ``from a import b`` counts as
    importing both ``a`` and ``a.b``; relative imports are resolved against ``module``;
    a call of ``importlib.import_module`` or ``__import__`` with a constant name counts too."""
    found: set[str] = set()
    package = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                base = ".".join([*anchor, *([base] if base else [])])
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Call) and node.args:
            func = node.func
            name = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
            first = node.args[0]
            constant = isinstance(first, ast.Constant) and isinstance(first.value, str)
            if name in ("import_module", "__import__") and constant:
                found.add(first.value)
    return found


def forbidden(names: set[str]) -> list[str]:
    return sorted(
        name for name in names if any(name == f or name.startswith(f + ".") for f in FORBIDDEN)
    )


@pytest.mark.parametrize(
    ("source", "found"),
    [
        ("import argparse", ["argparse"]),
        ("import argparse as ap", ["argparse"]),
        ("from argparse import Namespace", ["argparse", "argparse.Namespace"]),
        ("from trade_anonymity import cli", ["trade_anonymity.cli"]),
        (
            "from trade_anonymity.cli.options import jobs",
            ["trade_anonymity.cli.options", "trade_anonymity.cli.options.jobs"],
        ),
        ("from .. import cli", ["trade_anonymity.cli"]),
        ("from ..cli import status", ["trade_anonymity.cli", "trade_anonymity.cli.status"]),
        ("def f():\n    import trade_anonymity.cli.main", ["trade_anonymity.cli.main"]),
        (
            "import importlib\nimportlib.import_module('trade_anonymity.cli')",
            ["trade_anonymity.cli"],
        ),
        ("__import__('argparse')", ["argparse"]),
        ("from trade_anonymity import client, clients", []),
        ("import argparse_extras", []),
    ],
)
def test_an_import_of_the_command_line_is_found_however_it_is_written(source, found):
    assert forbidden(imports(source, "trade_anonymity.screening.job")) == found


def library_modules() -> list[Path]:
    return sorted(
        path
        for path in PACKAGE.rglob("*.py")
        if "cli" not in path.relative_to(PACKAGE).parts[:1] and path.name != "__main__.py"
    )


def test_the_library_leaves_the_command_line_and_its_parser_alone():
    modules = library_modules()
    assert {"spark.py", "screening/job.py"} <= {str(p.relative_to(PACKAGE)) for p in modules}
    found = {}
    for path in modules:
        names = imports(
            path.read_text(encoding="utf-8"), _module_name(path), path.name == "__init__.py"
        )
        if forbidden(names):
            found[str(path.relative_to(PACKAGE))] = forbidden(names)
    assert found == {}
