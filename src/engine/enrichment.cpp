// Enrichment validation: population counts of sector, sub-sector and region combinations.
#include <algorithm>

#include "engine/engine.hpp"

namespace engine {

namespace {

struct EnrichmentRow {
    std::string_view key;
    std::int32_t k;
};

// Sorted by key (byte order) for binary search; a key without a sub-sector has an empty
// middle part. Keys that are absent answer with kDefaultEnrichmentK.
inline constexpr std::array<EnrichmentRow, 74> kEnrichmentPopulation{{
    {"Communication Services|Entertainment|US", 10},
    {"Communication Services|Streaming|US", 5},
    {"Communication Services|Telecom|EU", 8},
    {"Communication Services||EU", 15},
    {"Communication Services||US", 20},
    {"Consumer Discretionary|Apparel|EU", 6},
    {"Consumer Discretionary|Apparel|US", 10},
    {"Consumer Discretionary|Automobiles|EU", 8},
    {"Consumer Discretionary|Automobiles|US", 7},
    {"Consumer Discretionary|E-Commerce|EU", 5},
    {"Consumer Discretionary|E-Commerce|US", 8},
    {"Consumer Discretionary|Luxury Goods|EU", 4},
    {"Consumer Discretionary|Luxury Goods|US", 6},
    {"Consumer Discretionary||EU", 30},
    {"Consumer Discretionary||US", 40},
    {"Consumer Staples|Food & Beverage|EU", 10},
    {"Consumer Staples|Food & Beverage|US", 15},
    {"Consumer Staples|Household Products|EU", 6},
    {"Consumer Staples|Retail|US", 12},
    {"Consumer Staples||EU", 25},
    {"Consumer Staples||US", 35},
    {"Energy|Oil & Gas|EU", 8},
    {"Energy|Oil & Gas|US", 12},
    {"Energy||EU", 15},
    {"Energy||US", 20},
    {"Financials|Asset Management|EU", 6},
    {"Financials|Asset Management|US", 10},
    {"Financials|Banking|EU", 20},
    {"Financials|Banking|US", 18},
    {"Financials|Conglomerate|US", 3},
    {"Financials|Insurance|EU", 14},
    {"Financials|Investment Banking|US", 8},
    {"Financials|Payments|US", 6},
    {"Financials||EU", 40},
    {"Financials||US", 45},
    {"Healthcare|Biotechnology|EU", 6},
    {"Healthcare|Biotechnology|US", 12},
    {"Healthcare|Life Sciences|EU", 4},
    {"Healthcare|Medical Devices|EU", 5},
    {"Healthcare|Medical Devices|US", 10},
    {"Healthcare|Pharmaceuticals|EU", 12},
    {"Healthcare|Pharmaceuticals|US", 15},
    {"Healthcare||EU", 35},
    {"Healthcare||US", 50},
    {"Industrials|Aerospace|EU", 4},
    {"Industrials|Aerospace|US", 8},
    {"Industrials|Building Products|EU", 4},
    {"Industrials|Conglomerate|EU", 4},
    {"Industrials|Conglomerate|US", 6},
    {"Industrials|Electrical Equipment|EU", 5},
    {"Industrials|Machinery|EU", 6},
    {"Industrials|Testing & Inspection|EU", 3},
    {"Industrials||EU", 30},
    {"Industrials||US", 40},
    {"Materials|Chemicals|EU", 8},
    {"Materials|Chemicals|US", 10},
    {"Materials|Construction Materials|EU", 5},
    {"Materials|Mining & Commodities|EU", 5},
    {"Materials|Mining|APAC", 6},
    {"Materials|Specialty Chemicals|EU", 4},
    {"Materials||EU", 20},
    {"Materials||US", 25},
    {"Technology|Consumer Electronics|EU", 4},
    {"Technology|Consumer Electronics|US", 8},
    {"Technology|Enterprise Software|EU", 5},
    {"Technology|Enterprise Software|US", 15},
    {"Technology|Financial Software|EU", 3},
    {"Technology|Internet Services|US", 6},
    {"Technology|Semiconductors|EU", 4},
    {"Technology|Semiconductors|US", 18},
    {"Technology|Social Media|US", 4},
    {"Technology|Software|US", 25},
    {"Technology||EU", 25},
    {"Technology||US", 60},
}};

constexpr bool strictly_sorted() {
    for (std::size_t i = 1; i < kEnrichmentPopulation.size(); ++i) {
        if (!(kEnrichmentPopulation[i - 1].key < kEnrichmentPopulation[i].key)) return false;
    }
    return true;
}
static_assert(strictly_sorted(), "the enrichment table must be sorted by key, without repeats");

constexpr bool keys_fit_capacity() {
    for (const EnrichmentRow& row : kEnrichmentPopulation) {
        if (row.key.size() >= kEnrichmentKeyCapacity) return false;
    }
    return true;
}
static_assert(keys_fit_capacity(),
              "every table key must be shorter than a composed key's capacity");

// Every key has exactly two separators, so the parts can be told apart: no part of a table key
// holds "|".
constexpr bool keys_have_three_parts() {
    for (const EnrichmentRow& row : kEnrichmentPopulation) {
        if (std::count(row.key.begin(), row.key.end(), '|') != 2) return false;
    }
    return true;
}
static_assert(keys_have_three_parts(), "every table key must be sector|sub-sector|region");

constexpr EnrichmentEntry split_row(const EnrichmentRow& row) {
    const std::size_t first = row.key.find('|');
    const std::size_t second = row.key.find('|', first + 1);
    return {row.key.substr(0, first), row.key.substr(first + 1, second - first - 1),
            row.key.substr(second + 1), row.k};
}

inline constexpr auto kEnrichmentEntries = [] {
    std::array<EnrichmentEntry, kEnrichmentPopulation.size()> entries{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i] = split_row(kEnrichmentPopulation[i]);
    }
    return entries;
}();

}  // namespace

EnrichmentKey enrichment_key(std::string_view sector, std::optional<std::string_view> sub_sector,
                             std::string_view region) noexcept {
    // A key longer than the capacity is cut: the kept part is still longer than every table
    // key, so it cannot match one (checked above), and a miss is what the whole key gives.
    EnrichmentKey key;
    for (const std::string_view part :
         {sector, std::string_view("|"), sub_sector.value_or(std::string_view()),
          std::string_view("|"), region}) {
        if (!key.append_prefix(part)) break;
    }
    return key;
}

std::int32_t enrichment_population(std::string_view key) noexcept {
    const auto it =
        std::lower_bound(kEnrichmentPopulation.begin(), kEnrichmentPopulation.end(), key,
                         [](const EnrichmentRow& row, std::string_view k) { return row.key < k; });
    if (it != kEnrichmentPopulation.end() && it->key == key) return it->k;
    return kDefaultEnrichmentK;
}

std::size_t enrichment_table_size() noexcept { return kEnrichmentPopulation.size(); }

std::span<const EnrichmentEntry> enrichment_entries() noexcept { return kEnrichmentEntries; }

EnrichmentResult validate_enrichment(std::string_view sector,
                                     std::optional<std::string_view> sub_sector,
                                     std::string_view region, std::int32_t k_minimum) {
    EnrichmentResult result;
    result.k_score = enrichment_population(enrichment_key(sector, sub_sector, region).view());
    result.safe = result.k_score >= k_minimum;
    Recommendation& text = result.recommendation;
    text += result.safe ? "Safe to include sub-sector: k=" : "Do NOT include sub-sector: k=";
    text += IntText(result.k_score).view();
    text += result.safe ? " >= " : " < ";
    text += IntText(k_minimum).view();
    return result;
}

}  // namespace engine
