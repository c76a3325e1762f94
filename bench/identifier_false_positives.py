"""How often the guardrail's identifier finder fires on ordinary English prose.

    python bench/identifier_false_positives.py [--json FILE]

The corpus is what every machine that runs this has: the licence texts in
/usr/share/common-licenses/ and the docstrings of the Python standard library's modules
(module, class and function docstrings, the test suite left out) with the topics of the
language reference that pydoc shows (pydoc_data.topics). None of it names a security
or an entity, so every hit is a false positive. For each kind the figures are the strings of
the kind's shape, the hits among them whose check digits hold, and the hits per million words.
"""

from __future__ import annotations

import argparse
import ast
import json
import sys
import sysconfig
from collections.abc import Iterator
from pathlib import Path

from trade_anonymity.service import identifiers
from trade_anonymity.service.identifiers import KINDS, find_identifiers

LICENSES = Path("/usr/share/common-licenses")


def license_texts() -> Iterator[str]:
    if LICENSES.is_dir():
        for path in sorted(LICENSES.iterdir()):
            if path.is_file() and not path.is_symlink():
                yield path.read_text(encoding="utf-8", errors="replace")


def stdlib_docstrings() -> Iterator[str]:
    root = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.rglob("*.py")):
        parts = set(path.relative_to(root).parts)
        if parts & {"site-packages", "dist-packages", "test", "tests", "idle_test"}:
            continue
        try:
            tree = ast.parse(path.read_bytes())
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Module | ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
                text = ast.get_docstring(node)
                if text:
                    yield text


def python_reference() -> Iterator[str]:
    """The topics of the language reference that pydoc shows, where the library has them."""
    try:
        from pydoc_data.topics import topics
    except ImportError:
        return
    yield from topics.values()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", type=Path, help="write the figures to this file")
    args = parser.parse_args()

    corpora = {
        "common-licenses": list(license_texts()),
        "stdlib-docstrings": list(stdlib_docstrings()),
        "pydoc-topics": list(python_reference()),
    }
    figures: dict[str, object] = {"python": sys.version.split()[0], "corpora": {}}
    total_words = 0
    hits = dict.fromkeys(KINDS, 0)
    shaped = dict.fromkeys(KINDS, 0)
    examples: dict[str, list[str]] = {kind: [] for kind in KINDS}
    for name, texts in corpora.items():
        words = sum(len(text.split()) for text in texts)
        total_words += words
        figures["corpora"][name] = {"texts": len(texts), "words": words}  # type: ignore[index]
        for text in texts:
            upper = text.upper()
            for kind in KINDS:
                # The shapes alone, to show what the check digits turn away.
                pattern, valid = identifiers._SHAPES[kind]
                for match in pattern.finditer(upper):
                    shaped[kind] += 1
                    # Public prose: the hit itself is shown, not masked as in a prompt.
                    if valid(match.group()) and len(examples[kind]) < 5:
                        examples[kind].append(match.group())
            for found in find_identifiers(text, KINDS):
                hits[found.kind] += 1
    figures["words"] = total_words
    figures["kinds"] = {
        kind: {
            "shape_matches": shaped[kind],
            "hits": hits[kind],
            "hits_per_million_words": hits[kind] / total_words * 1e6,
            "examples": examples[kind],
        }
        for kind in KINDS
    }
    corpus_text = ", ".join(
        f"{name} ({c['texts']:,} texts, {c['words']:,} words)"  # type: ignore[index]
        for name, c in figures["corpora"].items()  # type: ignore[attr-defined]
    )
    print(f"identifier finder on ordinary prose: {corpus_text}; {total_words:,} words")
    for kind, row in figures["kinds"].items():  # type: ignore[attr-defined]
        print(
            f"  {kind:6} {row['shape_matches']:6,} of its shape, {row['hits']:4,} with valid check"
            f" digits: {row['hits_per_million_words']:8.2f} per million words"
            + (f"  (e.g. {', '.join(row['examples'])})" if row["examples"] else "")
        )
    if args.json is not None:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
