"""Shared by the tests: the nine trade fields in reading order, and a hostile dictionary key."""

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
