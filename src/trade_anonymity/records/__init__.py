"""Reading trade records and writing results, in every format the command line takes.

Inputs are JSON Lines, a JSON array, CSV with a header row, or Parquet, each plain or
compressed with gzip, bzip2, xz or zstd; all are read as streams, so memory stays
flat whatever the input's size. Results are written as JSON Lines, flat CSV or
Parquet, to a temporary file that only a commit renames into place (a device or a pipe
named as the output is written as it goes).
"""

from trade_anonymity.columns import ASSESSMENT_KEYS
from trade_anonymity.records._common import (
    COMPRESSIONS,
    INPUT_FORMATS,
    OUTPUT_FORMATS,
    Record,
    RecordBlock,
    UnusableInput,
    UnwritableOutput,
)
from trade_anonymity.records._json import parse_lines, range_texts
from trade_anonymity.records._results import (
    ResultWriter,
    flat_columns,
    json_line,
    json_lines,
    open_results,
    result_format,
)
from trade_anonymity.records._source import RecordSource, iter_arrow_batches, open_records

__all__ = [
    "ASSESSMENT_KEYS",
    "COMPRESSIONS",
    "INPUT_FORMATS",
    "OUTPUT_FORMATS",
    "Record",
    "RecordBlock",
    "RecordSource",
    "ResultWriter",
    "UnusableInput",
    "UnwritableOutput",
    "flat_columns",
    "iter_arrow_batches",
    "json_line",
    "json_lines",
    "open_records",
    "open_results",
    "parse_lines",
    "range_texts",
    "result_format",
]
