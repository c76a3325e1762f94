"""Screening abstracted trades with the native risk engine: a population index, a screener
and the command-line tool."""

from trade_anonymity._screen import PopulationIndex, Screener
from trade_anonymity.columns import ASSESSMENT_COLUMNS, RISK_LEVELS, AssessmentColumn
from trade_anonymity.frames import FrameAssessment, FrameReport, assess_frame

__all__ = [
    "ASSESSMENT_COLUMNS",
    "RISK_LEVELS",
    "AssessmentColumn",
    "FrameAssessment",
    "FrameReport",
    "PopulationIndex",
    "Screener",
    "assess_frame",
]
