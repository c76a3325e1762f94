// Population mode of assess_risk: one streaming pass over the population's dictionaries.
#include "python/population.hpp"

#include "engine/population.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"

namespace py {

namespace {

// The str among the entry's text values whose UTF-8 bytes `text` views.
Ref owner_of(const ReadTrade& entry, std::string_view text) {
    for (const Ref& value : entry.texts) {
        if (!value || !PyUnicode_Check(value.get())) continue;
        Py_ssize_t size = 0;
        // Cached by the read that made the view, so this returns the same bytes.
        const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (data == nullptr) {
            if (!clear_if_discardable()) throw PyErrAlreadySet{};
            continue;
        }
        if (data == text.data() && static_cast<std::size_t>(size) == text.size()) {
            return Ref::newref(value.get());
        }
    }
    throw Fault{"a counted text has no owner"};
}

}  // namespace

std::optional<engine::PopulationCounts> count_population(
    const engine::TradeView& subject, const std::optional<std::vector<Ref>>& population) {
    if (!population) return std::nullopt;
    // One pass; each entry is read into the same buffers and compared in place. The group's
    // histograms view the entries' texts, so each distinct text counted is held here until
    // the counts are taken, whatever the entries' own code does to their dictionaries.
    engine::PopulationScorer scorer(subject);
    std::vector<Ref> kept;
    FieldKeys keys;
    if (!population->empty()) keys.learn_from(population->front().get());
    ReadTrade entry;
    SignalPoll signals;
    for (const Ref& item : *population) {
        signals.step();
        if (!read_trade(item.get(), keys, Reading::kIntegers, entry)) {
            // An entry that cannot be read is left out; memory running out, a signal or an
            // exit ends the call.
            if (!clear_if_discardable()) throw PyErrAlreadySet{};
            continue;
        }
        // A text is new to the group only if the entry has it.
        const engine::NewTexts added = scorer.add(entry.view);
        const auto& client_profile = entry.view.client_profile_class;
        const auto& jurisdiction = entry.view.jurisdiction_class;
        if (added.client_profile && client_profile) {
            kept.push_back(owner_of(entry, *client_profile));
        }
        if (added.jurisdiction && jurisdiction) kept.push_back(owner_of(entry, *jurisdiction));
    }
    return scorer.counts();
}

}  // namespace py
