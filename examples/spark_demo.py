"""The example trades screened against the example population on Spark, in local mode.

Writes both JSON Lines files as Parquet (typed columns: a tier that is not an
integer becomes null, so it stays absent, as the dictionary reading leaves it;
a line that is not a JSON object is no row), runs ``spark-screen`` on them and
prints each trade's verdict:

    python examples/spark_demo.py OUTPUT_FOLDER
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from trade_anonymity.cli import spark_submit
from trade_anonymity.fields import FIELDS, INTEGER_FIELDS
from trade_anonymity.screening import status

EXAMPLES = Path(__file__).parent
SCHEMA = pa.schema(
    [("id", pa.string())]
    + [(name, pa.int64() if name in INTEGER_FIELDS else pa.string()) for name in FIELDS]
)


def _cell(name: str, value: object) -> object:
    if name in INTEGER_FIELDS:
        # JSON true is 1 to the dictionary reading; a float or a string is absent.
        fits = isinstance(value, int) and -(2**63) <= value < 2**63
        return int(value) if fits else None
    if not isinstance(value, str):
        return None
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return None  # a lone surrogate: absent, as the dictionary reading has it
    return value


def to_parquet(source: Path, target: Path) -> int:
    """Write the JSON objects of ``source`` as Parquet; the number of lines left out."""
    rows, left_out = [], 0
    for line in source.read_text(encoding="utf-8").splitlines():
        try:
            value = json.loads(line)
        except json.JSONDecodeError:
            value = None
        if not isinstance(value, dict):
            left_out += bool(line.strip())
            continue
        rows.append({name: _cell(name, value.get(name)) for name in SCHEMA.names})
    pq.write_table(pa.Table.from_pylist(rows, schema=SCHEMA), target)
    return left_out


def main() -> int:
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo-spark")
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("trades", "population"):
        left_out = to_parquet(EXAMPLES / f"{name}.jsonl", folder / f"{name}.parquet")
        if left_out:
            print(f"{name}.jsonl: {left_out} lines are not JSON objects and were left out")
    out = folder / "screened.parquet"
    outcome = spark_submit.main(
        [
            str(folder / "trades.parquet"),
            str(folder / "population.parquet"),
            "-o",
            str(out),
            "--overwrite",
            "--master",
            "local[2]",
        ]
    )
    if outcome == status.UNUSABLE:
        return outcome
    for row in pq.read_table(out).to_pylist():
        verdict = "send" if row["can_send_to_llm"] else "BLOCK"
        reasons = "; ".join(row["blocking_reasons"])
        print(f"{row['id']:<12} {verdict:<5} {row['overall_risk_level']:<8} {reasons}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
