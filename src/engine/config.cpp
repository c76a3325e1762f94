// Engine configuration: the thresholds and assessment version one engine is built with.
#include "engine/engine.hpp"

namespace engine {

RiskEngine make_risk_engine(std::int32_t k_threshold, double l_threshold,
                            double reconstruction_threshold) {
    return RiskEngine{
        .k_threshold = k_threshold,
        .l_threshold = l_threshold,
        .reconstruction_threshold = reconstruction_threshold,
        .assessment_version = std::string(kAssessmentVersion),
        .k_threshold_text = std::string(IntText(k_threshold).view()),
        .l_threshold_text = std::string(shortest_text(l_threshold).view()),
        .reconstruction_threshold_text =
            std::string(shortest_text(reconstruction_threshold).view()),
    };
}

}  // namespace engine
