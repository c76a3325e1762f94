"""Every ```python block of the README runs as written, and shows what it gives.

A block runs in a fresh namespace unless its first line is the marker comment
"# continues the example above": it then runs after the blocks before it, in their namespace.
A block whose first line says "# needs Spark" or "# needs a browser" is skipped with that line
as the reason. Blocks run in a temporary folder holding the repository's examples, so that the
paths they name resolve and nothing they write lands in the tree.

An expression statement followed by a comment that is a Python literal (``len(index)  #
(3000, 253, 0)``, on its line and the comment lines below it, or below it alone) must evaluate
to that literal: the results the README shows are the ones the code gives. Comments that are
prose, or hold "...", are not literals and are not compared.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
CONTINUES = "# continues the example above"
NEEDS = re.compile(r"# needs (Spark|a browser)\b.*")
FENCE = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def blocks() -> list[tuple[int, str]]:
    """Each python block's first line number in the README and its text."""
    text = README.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, match.start(1)) + 1, match.group(1)) for match in FENCE.finditer(text)
    ]


def chains() -> list[list[tuple[int, str]]]:
    """The blocks grouped into runs: a block and the blocks that continue it."""
    runs: list[list[tuple[int, str]]] = []
    for line, source in blocks():
        if source.startswith(CONTINUES):
            assert runs, f"README line {line}: continues no block"
            runs[-1].append((line, source))
        else:
            runs.append([(line, source)])
    return runs


def shown_result(lines: list[str], statement: ast.stmt) -> tuple[bool, object]:
    """The literal in the comment after an expression statement, if it holds one."""
    last = statement.end_lineno or statement.lineno
    _, _, comment = lines[last - 1].partition("  #")
    parts = [comment]
    for following in lines[last:]:
        stripped = following.strip()
        if not stripped.startswith("#"):
            break
        parts.append(stripped[1:])
    text = " ".join(part.strip() for part in parts).strip()
    if not text:
        return False, None
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return False, None
    return True, value


def run_block(source: str, namespace: dict[str, object], where: str) -> None:
    lines = source.splitlines()
    for statement in ast.parse(source, filename=where).body:
        if isinstance(statement, ast.Expr):
            shown, expected = shown_result(lines, statement)
            value = eval(compile(ast.Expression(statement.value), where, "eval"), namespace)
            if shown:
                assert value == expected, f"{where}, line {statement.lineno}"
        else:
            exec(compile(ast.Module([statement], type_ignores=[]), where, "exec"), namespace)


@pytest.mark.parametrize("chain", chains(), ids=lambda chain: f"line{chain[0][0]}")
def test_readme_python_block_runs(chain, tmp_path, monkeypatch):
    for line, source in chain:
        needs = NEEDS.match(source)
        if needs:
            pytest.skip(f"README line {line}: {needs.group(0)[2:]}")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "readme"}
    for line, source in chain:
        run_block(source, namespace, f"README.md:{line}")


def test_the_readme_has_blocks_that_run_and_check_their_results():
    # A fence written otherwise (```py, ```Python) would silently drop a block from the test.
    text = README.read_text(encoding="utf-8")
    fences = re.findall(r"^```(\S+)", text, re.MULTILINE)
    assert set(fences) <= {"python", "sh", "text", "json", "yaml"}, fences
    checked = 0
    for _, source in blocks():
        lines = source.splitlines()
        for statement in ast.parse(source).body:
            checked += isinstance(statement, ast.Expr) and shown_result(lines, statement)[0]
    assert checked > 0


def test_the_readme_guardrail_config_is_the_one_the_gateway_test_runs():
    """Each key of the README's LiteLLM guardrail entry, with its value where it is not a
    placeholder, is in the config the gateway test gives a real proxy."""
    from test_gateway import CONFIG

    [block] = re.findall(r"^```yaml\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    for line in block.splitlines():
        key, _, value = line.split("#")[0].strip().partition(":")
        value = value.strip()
        if value.startswith("http") or value in ("", "TOKEN"):
            assert f"{key}:" in CONFIG, key
        else:
            assert f"{key}: {value}" in CONFIG, line
