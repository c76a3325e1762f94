"""Python module definition"""

from collections.abc import Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypedDict, final, type_check_only

__all__ = ["RiskEngineCore", "__version__"]

__version__: str

# The engine reads a trade leniently: any dict is accepted, a missing key, None or
# a value of the wrong type simply leaves that field absent. The TypedDict spells
# out the nine fields it reads and the types it takes them in.
@type_check_only
class AbstractedTrade(TypedDict, total=False):
    asset_class: str
    sector: str
    region: str
    liquidity_tier: int
    volatility_tier: int
    trade_size_bucket: int
    client_profile_class: str
    jurisdiction_class: str
    settlement_category: str

@type_check_only
class RiskAssessment(TypedDict):
    uuid: str
    assessment_version: str
    assessed_at: str
    k_anonymity_score: int
    l_diversity_score: float
    t_closeness_score: float
    rarity_index: float
    uniqueness_score: float
    reconstruction_risk_score: float
    overall_risk_level: Literal["low", "medium", "high", "critical"]
    can_send_to_llm: bool
    blocking_reasons: list[str]

@type_check_only
class EnrichmentValidation(TypedDict):
    safe: bool
    k_score: int
    recommendation: str
    sector: str
    sub_sector: str | None
    region: str

@type_check_only
class ConfidenceScores(TypedDict):
    issuer_identification: int
    client_identification: int
    date_identification: int

@type_check_only
class AdversarialTestResult(TypedDict):
    test_type: Literal["adversarial_reconstruction"]
    passed: bool
    adversarial_prompt: str
    llm_response: str
    confidence_scores: ConfidenceScores
    tested_at: str

@final
class RiskEngineCore:
    """Core risk engine - compiled to native binary"""

    def __new__(
        cls,
        k_threshold: SupportsIndex = 5,
        l_threshold: SupportsFloat | SupportsIndex = 3.0,
        reconstruction_threshold: SupportsFloat | SupportsIndex = 0.15,
    ) -> RiskEngineCore: ...
    def assess_risk(
        self,
        abstracted_trade: AbstractedTrade | dict[str, Any],
        reference_population: Sequence[AbstractedTrade | dict[str, Any]] | None = None,
    ) -> RiskAssessment:
        """Comprehensive risk assessment for an abstracted trade"""

    def run_adversarial_test(
        self,
        abstracted_trade: AbstractedTrade | dict[str, Any],
        synthetic_scenario: dict[str, Any],
    ) -> AdversarialTestResult:
        """Run adversarial test (sync version - returns prompt for external LLM call)"""

    def validate_enrichment(
        self,
        sector: str,
        sub_sector: str | None,
        region: str,
        k_minimum: SupportsIndex = 5,
    ) -> EnrichmentValidation:
        """Validate if an enrichment combination is k-anonymous"""
