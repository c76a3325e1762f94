"""Shared by the tests: the nine trade fields in reading order, trades of known level, and a
hostile dictionary key."""

FIELDS = (
    "asset_class",
    "sector",
    "region",
    "liquidity_tier",
    "volatility_tier",
    "trade_size_bucket",
    "client_profile_class",
    "jurisdiction_class",
    "settlement_category",
)

# Estimate mode, default thresholds: every test passes ("low", may be sent).
LOW_TRADE = {
    "asset_class": "equity",
    "liquidity_tier": 1,
    "trade_size_bucket": 1,
    "sector": "financial",
    "region": "developed_market",
}
# k and reconstruction fail, and the rarity message follows ("high").
HIGH_TRADE = {
    "asset_class": "microcap_equity",
    "liquidity_tier": 5,
    "trade_size_bucket": 4,
    "sector": "extractive",
    "region": "offshore_jurisdiction",
}


class Boom(Exception):
    pass


class HostileKey:
    """Collides with a field name and raises when compared with it."""

    def __init__(self, name, error):
        self.name = name
        self.error = error

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise self.error
