"""Screening abstracted trades with the native risk engine from the command line."""

from trade_anonymity.population import PopulationIndex, grouping_key, quasi_identifier_key

__all__ = ["PopulationIndex", "grouping_key", "quasi_identifier_key"]
