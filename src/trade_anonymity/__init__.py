"""Screening abstracted trades with the native risk engine: a population index, a screener
and the command-line tool."""

from trade_anonymity._screen import PopulationIndex, Screener
from trade_anonymity.frames import FrameAssessment, FrameReport, assess_frame

__all__ = ["FrameAssessment", "FrameReport", "PopulationIndex", "Screener", "assess_frame"]
