// The assessment's result columns: each one's name, kind and place, once for every writer.
//
// The result dictionaries of _core, the Arrow result columns, the JSON Lines writer and, through
// _screen's ASSESSMENT_COLUMNS, the Python writers and the Spark schema all take the columns
// from this table, in its order. A new column is a row here and an enumerator of its own; each
// writer's switch over the columns then fails to compile until it writes the new value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

enum class AssessmentColumn : std::uint8_t {
    kUuid,
    kAssessmentVersion,
    kAssessedAt,
    kKAnonymityScore,
    kLDiversityScore,
    kTClosenessScore,
    kRarityIndex,
    kUniquenessScore,
    kReconstructionRiskScore,
    kOverallRiskLevel,
    kCanSendToLlm,
    kBlockingReasons,
};

// What a column holds, which decides its Arrow type and how JSON writes it.
enum class ColumnKind : std::uint8_t {
    kText,      // Arrow string; a JSON string
    kInteger,   // Arrow int64; a JSON integer
    kNumber,    // Arrow double; a JSON number
    kFlag,      // Arrow bool; true or false
    kTextList,  // Arrow list<string>; a JSON array of strings
};

struct AssessmentColumnInfo {
    AssessmentColumn column;
    std::string_view name;
    ColumnKind kind;
};

inline constexpr std::size_t kAssessmentColumnCount = 12;

inline constexpr std::array<AssessmentColumnInfo, kAssessmentColumnCount> kAssessmentColumns{{
    {AssessmentColumn::kUuid, "uuid", ColumnKind::kText},
    {AssessmentColumn::kAssessmentVersion, "assessment_version", ColumnKind::kText},
    {AssessmentColumn::kAssessedAt, "assessed_at", ColumnKind::kText},
    {AssessmentColumn::kKAnonymityScore, "k_anonymity_score", ColumnKind::kInteger},
    {AssessmentColumn::kLDiversityScore, "l_diversity_score", ColumnKind::kNumber},
    {AssessmentColumn::kTClosenessScore, "t_closeness_score", ColumnKind::kNumber},
    {AssessmentColumn::kRarityIndex, "rarity_index", ColumnKind::kNumber},
    {AssessmentColumn::kUniquenessScore, "uniqueness_score", ColumnKind::kNumber},
    {AssessmentColumn::kReconstructionRiskScore, "reconstruction_risk_score", ColumnKind::kNumber},
    {AssessmentColumn::kOverallRiskLevel, "overall_risk_level", ColumnKind::kText},
    {AssessmentColumn::kCanSendToLlm, "can_send_to_llm", ColumnKind::kFlag},
    {AssessmentColumn::kBlockingReasons, "blocking_reasons", ColumnKind::kTextList},
}};

constexpr bool assessment_columns_in_enum_order() {
    for (std::size_t i = 0; i < kAssessmentColumns.size(); ++i) {
        if (static_cast<std::size_t>(kAssessmentColumns[i].column) != i) return false;
    }
    return true;
}
static_assert(assessment_columns_in_enum_order(),
              "kAssessmentColumns must list every AssessmentColumn in enum order");

[[nodiscard]] constexpr const AssessmentColumnInfo& assessment_column(
    AssessmentColumn column) noexcept {
    return kAssessmentColumns[static_cast<std::size_t>(column)];
}

// The Arrow type of a kind, as pyarrow names it (a list's item unnamed).
[[nodiscard]] constexpr std::string_view arrow_type_name(ColumnKind kind) noexcept {
    switch (kind) {
        case ColumnKind::kText: return "string";
        case ColumnKind::kInteger: return "int64";
        case ColumnKind::kNumber: return "double";
        case ColumnKind::kFlag: return "bool";
        case ColumnKind::kTextList: return "list<string>";
    }
    return {};
}

}  // namespace engine
