"""Screening abstracted trades with the native risk engine: a population index, a screener
and the command-line tool."""

from trade_anonymity._screen import PopulationIndex, Screener

__all__ = ["PopulationIndex", "Screener"]
