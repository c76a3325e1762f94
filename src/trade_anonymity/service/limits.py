"""The service's default limits on a request."""

DEFAULT_MAX_BODY = 16 << 20
DEFAULT_MAX_BATCH = 10_000
