// The assessments as Arrow columns, exported through the C data interface without copies.
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/assessment.hpp"
#include "engine/bytes.hpp"
#include "engine/columnar.hpp"

namespace engine::columnar {

namespace {

constexpr std::size_t kColumnCount = kAssessmentColumns.size();

// An empty buffer still needs an address; consumers may read up to 64 bytes of padding.
alignas(64) constexpr std::uint8_t kEmptyBuffer[64] = {};

template <class T>
const void* buffer_of(const ColumnBuffer<T>& buffer) noexcept {
    return buffer.empty() ? static_cast<const void*>(kEmptyBuffer) : buffer.data();
}

constexpr auto kMaxOffset = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void check_offset(std::size_t size) {
    if (size > kMaxOffset) {
        throw Error{ErrorCode::kInternal, "result column exceeds 32-bit offsets"};
    }
}

template <class T>
void push(ColumnBuffer<T>& buffer, T value) {
    buffer.push_back(value);
}

// One exported array and what keeps its memory alive. Each child is an array of its own, with
// its own release callback, since a consumer may move children out and release them apart.
struct ExportNode {
    std::shared_ptr<const AssessmentColumns> owner;
    std::array<const void*, 3> buffers{};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
};

void release_node(ArrowArray* array) noexcept {
    auto* node = static_cast<ExportNode*>(array->private_data);
    for (ArrowArray* child : node->child_pointers) {
        if (child->release != nullptr) child->release(child);  // unless moved out
    }
    delete node;
    array->release = nullptr;
}

// Fills `out` with an array of `length` elements over `buffers`, with `children` children to
// be filled by the caller; `out` is a complete array (releasable) once this returns.
ExportNode& export_node(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner,
                        std::int64_t length, std::initializer_list<const void*> buffers,
                        std::size_t children) {
    auto node = std::make_unique<ExportNode>();
    node->owner = owner;
    std::size_t i = 0;
    for (const void* buffer : buffers) node->buffers[i++] = buffer;
    node->children.resize(children);
    node->child_pointers.resize(children);
    for (std::size_t c = 0; c < children; ++c) {
        node->children[c].release = nullptr;
        node->child_pointers[c] = &node->children[c];
    }
    *out = ArrowArray{
        .length = length,
        .null_count = 0,
        .offset = 0,
        .n_buffers = static_cast<std::int64_t>(buffers.size()),
        .n_children = static_cast<std::int64_t>(children),
        .buffers = node->buffers.data(),
        .children = children == 0 ? nullptr : node->child_pointers.data(),
        .dictionary = nullptr,
        .release = &release_node,
        .private_data = node.get(),
    };
    return *node.release();
}

}  // namespace

void TextColumn::append(std::string_view text) {
    const std::size_t end = data.size() + text.size();
    check_offset(end);
    char* at = data.extend(text.size());
    copy_text(at, text.data(), text.size());
    offsets.push_back(static_cast<std::int32_t>(end));
}

namespace {

// Makes `column` `rows` texts longer, each `text`.
void append_repeated(TextColumn& column, std::string_view text, std::size_t rows) {
    const std::size_t start = column.data.size();
    if (text.size() != 0 && rows > (kMaxOffset - start) / text.size()) check_offset(kMaxOffset + 1);
    const std::size_t bytes = rows * text.size();
    std::int32_t* offsets = column.offsets.extend(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        offsets[i] = static_cast<std::int32_t>(start + (i + 1) * text.size());
    }
    char* data = column.data.extend(bytes);
    if (bytes == 0) return;
    // The text once, then what is written so far doubled until the end.
    copy_bytes(data, text.data(), text.size());
    for (std::size_t done = text.size(); done < bytes; done *= 2) {
        copy_bytes(data + done, data, std::min(done, bytes - done));
    }
}

}  // namespace

AssessmentColumns::AssessmentColumns(std::size_t expected_rows, std::string_view assessment_version,
                                     std::string_view assessed_at)
    : assessment_version_text_(assessment_version), assessed_at_text_(assessed_at) {
    constexpr std::size_t kUuidBytes = std::tuple_size_v<Fingerprint>;
    for (TextColumn* text : {&uuid_, &assessment_version_, &assessed_at_, &level_}) {
        text->offsets.reserve(expected_rows + 1);
    }
    // Room for the usual texts up front (untouched capacity costs address space, not memory),
    // so that growing rarely copies: the version "1.0", a timestamp of at most 35 bytes, a
    // level of at most 8, and about two reasons of up to 64 bytes.
    constexpr std::size_t kVersionBytes = 3;
    constexpr std::size_t kTimestampBytes = 35;
    constexpr std::size_t kLevelBytes = 8;
    constexpr std::size_t kReasonsPerRow = 2;
    constexpr std::size_t kReasonBytes = 64;
    uuid_.data.reserve(expected_rows * kUuidBytes);
    assessment_version_.data.reserve(expected_rows * kVersionBytes);
    assessed_at_.data.reserve(expected_rows * kTimestampBytes);
    level_.data.reserve(expected_rows * kLevelBytes);
    reasons_.offsets.reserve(expected_rows * kReasonsPerRow + 1);
    reasons_.data.reserve(expected_rows * kReasonsPerRow * kReasonBytes);
    k_anonymity_.reserve(expected_rows);
    for (ColumnBuffer<double>* score :
         {&l_diversity_, &t_closeness_, &rarity_, &uniqueness_, &reconstruction_risk_}) {
        score->reserve(expected_rows);
    }
    can_send_.reserve((expected_rows + 7) / 8);
    reason_offsets_.reserve(expected_rows + 1);
}

void AssessmentColumns::append(const Fingerprint& fingerprint, const RiskScores& scores,
                               const RiskVerdict& verdict) {
    std::array<std::string_view, kMaxBlockingReasons> reasons;
    std::size_t count = 0;
    for (const BlockingReason& reason : verdict.blocking_reasons())
        reasons[count++] = reason.view();
    append(fingerprint, scores, verdict.level, verdict.can_send, {reasons.data(), count});
}

void AssessmentColumns::append(const Fingerprint& fingerprint, const RiskScores& scores,
                               RiskLevel level, bool can_send,
                               std::span<const std::string_view> reasons) {
    if (closed_) throw Error{ErrorCode::kInternal, "a row appended to closed result columns"};
    // Every fingerprint is as long: its offsets are written by close().
    copy_bytes(uuid_.data.extend(fingerprint.size()), fingerprint.data(), fingerprint.size());
    push<std::int64_t>(k_anonymity_, scores.k_anonymity_score);
    push(l_diversity_, scores.l_diversity_score);
    push(t_closeness_, scores.t_closeness_score);
    push(rarity_, scores.rarity_index);
    push(uniqueness_, scores.uniqueness_score);
    push(reconstruction_risk_, scores.reconstruction_risk_score);
    level_.append(risk_level_name(level));
    if (rows_ % 8 == 0) can_send_.push_back(0);
    if (can_send) can_send_.back() |= static_cast<std::uint8_t>(1U << (rows_ % 8));
    for (const std::string_view reason : reasons) reasons_.append(reason);
    check_offset(reasons_.offsets.size() - 1);
    reason_offsets_.push_back(static_cast<std::int32_t>(reasons_.offsets.size() - 1));
    ++rows_;
}

void AssessmentColumns::block_last(std::span<const std::string> reasons) {
    if (closed_ || rows_ == 0) {
        throw Error{ErrorCode::kInternal, "no row to block in the result columns"};
    }
    const std::int64_t row = rows_ - 1;
    can_send_.back() &= static_cast<std::uint8_t>(~(1U << (row % 8)));
    for (const std::string& reason : reasons) reasons_.append(reason);
    check_offset(reasons_.offsets.size() - 1);
    reason_offsets_.back() = static_cast<std::int32_t>(reasons_.offsets.size() - 1);
}

void AssessmentColumns::list_problems(const std::vector<std::string>* problems) {
    const std::int64_t row = rows_ - 1;
    if (row % 8 == 0) problem_validity_.push_back(0);
    if (problems == nullptr) {
        ++problem_nulls_;
    } else {
        problem_validity_.back() |= static_cast<std::uint8_t>(1U << (row % 8));
        for (const std::string& problem : *problems) problems_.append(problem);
        check_offset(problems_.offsets.size() - 1);
    }
    problem_offsets_.push_back(static_cast<std::int32_t>(problems_.offsets.size() - 1));
}

void AssessmentColumns::append_gathered(std::span<const WrittenAssessment> assessments,
                                        std::span<const std::uint32_t> of) {
    if (closed_) throw Error{ErrorCode::kInternal, "a row appended to closed result columns"};
    const std::size_t n = of.size();
    if (n == 0) return;
    // The texts' sizes first, so that every column is extended once and an overflow of
    // offsets is refused before any row is written.
    std::size_t level_bytes = 0;
    std::size_t reason_count = 0;
    std::size_t reason_bytes = 0;
    for (const std::uint32_t d : of) {
        const WrittenAssessment& a = assessments[d];
        level_bytes += risk_level_name(a.level).size();
        reason_count += a.reason_count;
        for (std::size_t r = 0; r < a.reason_count; ++r) reason_bytes += a.reasons[r].size();
    }
    check_offset(level_.data.size() + level_bytes);
    check_offset(reasons_.data.size() + reason_bytes);
    check_offset(reasons_.offsets.size() - 1 + reason_count);

    constexpr std::size_t kUuidBytes = std::tuple_size_v<Fingerprint>;
    char* uuid = uuid_.data.extend(n * kUuidBytes);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(uuid + i * kUuidBytes, assessments[of[i]].fingerprint.data(), kUuidBytes);
    }
    std::int64_t* k = k_anonymity_.extend(n);
    double* l = l_diversity_.extend(n);
    double* t = t_closeness_.extend(n);
    double* rarity = rarity_.extend(n);
    double* uniqueness = uniqueness_.extend(n);
    double* reconstruction = reconstruction_risk_.extend(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RiskScores& scores = assessments[of[i]].scores;
        k[i] = scores.k_anonymity_score;
        l[i] = scores.l_diversity_score;
        t[i] = scores.t_closeness_score;
        rarity[i] = scores.rarity_index;
        uniqueness[i] = scores.uniqueness_score;
        reconstruction[i] = scores.reconstruction_risk_score;
    }

    std::int32_t* level_offsets = level_.offsets.extend(n);
    char* level_text = level_.data.extend(level_bytes);
    std::size_t level_end = level_.data.size() - level_bytes;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view name = risk_level_name(assessments[of[i]].level);
        copy_bytes(level_text, name.data(), name.size());
        level_text += name.size();
        level_end += name.size();
        level_offsets[i] = static_cast<std::int32_t>(level_end);
    }

    for (std::size_t i = 0; i < n; ++i) {
        const auto row = static_cast<std::size_t>(rows_) + i;
        if (row % 8 == 0) can_send_.push_back(0);
        if (assessments[of[i]].can_send) {
            can_send_.back() |= static_cast<std::uint8_t>(1U << (row % 8));
        }
    }

    std::int32_t* list_offsets = reason_offsets_.extend(n);
    std::int32_t* reason_offsets = reasons_.offsets.extend(reason_count);
    char* reason_text = reasons_.data.extend(reason_bytes);
    std::size_t reason_end = reasons_.data.size() - reason_bytes;
    std::size_t reasons_written = reasons_.offsets.size() - 1 - reason_count;
    for (std::size_t i = 0; i < n; ++i) {
        const WrittenAssessment& a = assessments[of[i]];
        for (std::size_t r = 0; r < a.reason_count; ++r) {
            const std::string_view text = a.reasons[r];
            copy_bytes(reason_text, text.data(), text.size());
            reason_text += text.size();
            reason_end += text.size();
            *reason_offsets++ = static_cast<std::int32_t>(reason_end);
        }
        reasons_written += a.reason_count;
        list_offsets[i] = static_cast<std::int32_t>(reasons_written);
    }
    rows_ += static_cast<std::int64_t>(n);
}

void AssessmentColumns::close() {
    if (closed_) return;
    const auto rows = static_cast<std::size_t>(rows_);
    check_offset(uuid_.data.size());
    constexpr std::size_t kUuidBytes = std::tuple_size_v<Fingerprint>;
    std::int32_t* uuid_offsets = uuid_.offsets.extend(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        uuid_offsets[i] = static_cast<std::int32_t>((i + 1) * kUuidBytes);
    }
    append_repeated(assessment_version_, assessment_version_text_, rows);
    append_repeated(assessed_at_, assessed_at_text_, rows);
    closed_ = true;
}

// Whether a buffer of T holds a column of `kind` as Arrow lays it out.
template <class T>
constexpr bool holds_kind(ColumnKind kind) noexcept {
    switch (kind) {
        case ColumnKind::kInteger: return std::is_same_v<T, std::int64_t>;
        case ColumnKind::kNumber: return std::is_same_v<T, double>;
        case ColumnKind::kFlag: return std::is_same_v<T, std::uint8_t>;  // a bitmap
        case ColumnKind::kText:
        case ColumnKind::kTextList: return false;
    }
    return false;
}

// Builds the exported struct array of one batch. Each column's export names its column, so
// that the table's kind for it is checked against the buffer it exports.
struct ColumnExport {
    template <AssessmentColumn column>
    static void text(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner,
                     const TextColumn& texts) {
        static_assert(assessment_column(column).kind == ColumnKind::kText);
        text_child(out, owner, texts);
    }

    static void text_child(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner,
                           const TextColumn& column) {
        export_node(out, owner, static_cast<std::int64_t>(column.offsets.size() - 1),
                    {nullptr, column.offsets.data(), buffer_of(column.data)}, 0);
    }

    template <AssessmentColumn column, class T>
    static void fixed(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner,
                      std::int64_t rows, const ColumnBuffer<T>& buffer) {
        static_assert(holds_kind<T>(assessment_column(column).kind));
        export_node(out, owner, rows, {nullptr, buffer_of(buffer)}, 0);
    }

    template <AssessmentColumn column>
    static void text_list(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner,
                          std::int64_t rows, const ColumnBuffer<std::int32_t>& offsets,
                          const TextColumn& texts) {
        static_assert(assessment_column(column).kind == ColumnKind::kTextList);
        ExportNode& list = export_node(out, owner, rows, {nullptr, offsets.data()}, 1);
        text_child(list.child_pointers[0], owner, texts);
    }

    static void batch(ArrowArray* out, const std::shared_ptr<const AssessmentColumns>& owner) {
        using C = AssessmentColumn;
        const AssessmentColumns& c = *owner;
        const std::int64_t rows = c.rows_;
        ExportNode& node =
            export_node(out, owner, rows, {nullptr}, kColumnCount + (c.listed_ ? 1 : 0));
        // Should a child fail to export, `out` is released with the children made so far.
        try {
            for (std::size_t i = 0; i < kColumnCount; ++i) {
                ArrowArray* child = node.child_pointers[i];
                switch (kAssessmentColumns[i].column) {
                    case C::kUuid: text<C::kUuid>(child, owner, c.uuid_); break;
                    case C::kAssessmentVersion:
                        text<C::kAssessmentVersion>(child, owner, c.assessment_version_);
                        break;
                    case C::kAssessedAt: text<C::kAssessedAt>(child, owner, c.assessed_at_); break;
                    case C::kKAnonymityScore:
                        fixed<C::kKAnonymityScore>(child, owner, rows, c.k_anonymity_);
                        break;
                    case C::kLDiversityScore:
                        fixed<C::kLDiversityScore>(child, owner, rows, c.l_diversity_);
                        break;
                    case C::kTClosenessScore:
                        fixed<C::kTClosenessScore>(child, owner, rows, c.t_closeness_);
                        break;
                    case C::kRarityIndex:
                        fixed<C::kRarityIndex>(child, owner, rows, c.rarity_);
                        break;
                    case C::kUniquenessScore:
                        fixed<C::kUniquenessScore>(child, owner, rows, c.uniqueness_);
                        break;
                    case C::kReconstructionRiskScore:
                        fixed<C::kReconstructionRiskScore>(child, owner, rows,
                                                           c.reconstruction_risk_);
                        break;
                    case C::kOverallRiskLevel:
                        text<C::kOverallRiskLevel>(child, owner, c.level_);
                        break;
                    case C::kCanSendToLlm:
                        fixed<C::kCanSendToLlm>(child, owner, rows, c.can_send_);
                        break;
                    case C::kBlockingReasons:
                        text_list<C::kBlockingReasons>(child, owner, rows, c.reason_offsets_,
                                                       c.reasons_);
                        break;
                }
            }
            if (c.listed_) {
                ArrowArray* child = node.child_pointers[kColumnCount];
                const void* validity =
                    c.problem_nulls_ == 0 ? nullptr : buffer_of(c.problem_validity_);
                ExportNode& list =
                    export_node(child, owner, rows, {validity, c.problem_offsets_.data()}, 1);
                child->null_count = c.problem_nulls_;
                text_child(list.child_pointers[0], owner, c.problems_);
            }
        } catch (...) {
            out->release(out);
            throw;
        }
    }
};

void AssessmentTable::append(std::shared_ptr<const AssessmentColumns> batch) {
    if (!batch->closed()) throw Error{ErrorCode::kInternal, "result columns handed on unclosed"};
    rows_ += batch->rows();
    batches_.push_back(std::move(batch));
}

namespace {

// The Arrow type of a column's kind; a list's item is a string.
constexpr ArrowType arrow_type_of(ColumnKind kind) noexcept {
    switch (kind) {
        case ColumnKind::kText: return NANOARROW_TYPE_STRING;
        case ColumnKind::kInteger: return NANOARROW_TYPE_INT64;
        case ColumnKind::kNumber: return NANOARROW_TYPE_DOUBLE;
        case ColumnKind::kFlag: return NANOARROW_TYPE_BOOL;
        case ColumnKind::kTextList: return NANOARROW_TYPE_LIST;
    }
    return NANOARROW_TYPE_UNINITIALIZED;
}

}  // namespace

void AssessmentTable::export_schema(ArrowSchema* out, bool listed) {
    const auto check = [](ArrowErrorCode code) {
        if (code != NANOARROW_OK) throw std::bad_alloc();  // nanoarrow fails only to allocate
    };
    nanoarrow::UniqueSchema schema;
    ArrowSchemaInit(schema.get());
    check(ArrowSchemaSetTypeStruct(schema.get(),
                                   static_cast<std::int64_t>(kColumnCount + (listed ? 1 : 0))));
    schema->flags = 0;  // the table itself is never null
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        ArrowSchema* child = schema->children[i];
        const AssessmentColumnInfo& column = kAssessmentColumns[i];
        check(ArrowSchemaSetType(child, arrow_type_of(column.kind)));
        check(ArrowSchemaSetName(child, std::string(column.name).c_str()));
        if (column.kind == ColumnKind::kTextList) {
            check(ArrowSchemaSetType(child->children[0], NANOARROW_TYPE_STRING));
        }
    }
    if (listed) {
        ArrowSchema* child = schema->children[kColumnCount];
        check(ArrowSchemaSetType(child, NANOARROW_TYPE_LIST));
        check(ArrowSchemaSetName(child, "input_problems"));
        check(ArrowSchemaSetType(child->children[0], NANOARROW_TYPE_STRING));
    }
    ArrowSchemaMove(schema.get(), out);
}

namespace {

struct StreamState {
    bool listed = false;
    std::vector<std::shared_ptr<const AssessmentColumns>> batches;
    std::size_t next = 0;
    const char* error = nullptr;
};

StreamState& state_of(ArrowArrayStream* stream) noexcept {
    return *static_cast<StreamState*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    try {
        AssessmentTable::export_schema(out, state_of(stream).listed);
        return 0;
    } catch (...) {
        state_of(stream).error = "out of memory while exporting the schema";
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    StreamState& state = state_of(stream);
    if (state.next == state.batches.size()) {
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    try {
        ColumnExport::batch(out, state.batches[state.next]);
        ++state.next;
        return 0;
    } catch (...) {
        state.error = "out of memory while exporting a batch";
        return ENOMEM;
    }
}

const char* stream_last_error(ArrowArrayStream* stream) noexcept { return state_of(stream).error; }

void stream_release(ArrowArrayStream* stream) noexcept {
    delete static_cast<StreamState*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

void AssessmentTable::export_stream(ArrowArrayStream* out) const {
    auto state = std::make_unique<StreamState>();
    state->batches = batches_;
    state->listed = listed_;
    *out = ArrowArrayStream{
        .get_schema = &stream_get_schema,
        .get_next = &stream_get_next,
        .get_last_error = &stream_last_error,
        .release = &stream_release,
        .private_data = state.release(),
    };
}

}  // namespace engine::columnar
