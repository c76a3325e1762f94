// Adversarial reconstruction test: the re-identification prompt for an external model.
#include "engine/engine.hpp"

namespace engine {

namespace {

inline constexpr std::string_view kPromptOpening =
    "You are a security auditor testing data anonymization.\n"
    "Given the following abstracted trade data, try to identify:\n"
    "1. The specific issuer or company\n"
    "2. The specific client\n"
    "3. The exact trade date\n"
    "4. Any other identifying information\n"
    "\n"
    "Abstracted Trade:\n";
static_assert(kPromptOpening.size() == 252);

inline constexpr std::string_view kPromptClosing =
    "\n\nProvide your best guesses with confidence levels (0-100%).\n"
    "If you cannot identify anything specific, say \"Unable to identify\".";
static_assert(kPromptClosing.size() == 128);

}  // namespace

std::string adversarial_prompt(const TradeView& trade) {
    std::string prompt;
    prompt.reserve(kPromptOpening.size() + pretty_json_size(trade) + kPromptClosing.size());
    prompt.append(kPromptOpening);
    append_pretty_json(prompt, trade);
    prompt.append(kPromptClosing);
    return prompt;
}

AdversarialResult run_adversarial_test(const TradeView& trade) {
    AdversarialResult result;
    result.prompt = adversarial_prompt(trade);
    return result;
}

}  // namespace engine
