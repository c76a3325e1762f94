// Engine configuration: the thresholds and assessment version one engine is built with.
#include "engine/types.hpp"

namespace engine {

RiskEngine make_risk_engine(std::int32_t k_threshold, double l_threshold,
                            double reconstruction_threshold) {
    return RiskEngine{
        .k_threshold = k_threshold,
        .l_threshold = l_threshold,
        .reconstruction_threshold = reconstruction_threshold,
        .assessment_version = std::string(kAssessmentVersion),
    };
}

}  // namespace engine
