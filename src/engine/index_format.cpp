// The byte form of a population index.
//
//   header   magic (8 bytes) | format version (u32 LE) | flags (u32 LE, 0) | payload size (u64 LE)
//   payload  entries, skipped                                  (varints)
//            text count, then each text: length, bytes         (sorted, each used at least once)
//            group count, then each group:                     (sorted by grouping key)
//              key length, key bytes, entries,
//              for each of client profile and jurisdiction:
//                pair count, then (text number, occurrences)   (text numbers ascending)
//            key count, then each key: length, bytes, entries  (sorted by quasi-identifier key)
//   trailer  SHA-256 of header and payload (32 bytes)
//
// Varints are unsigned LEB128 in their shortest form. Everything is sorted and nothing is
// optional, so equal indexes give equal bytes; the reader accepts exactly that form and checks
// that the counts agree with one another, so a blob it accepts is a whole, consistent index.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/population.hpp"

namespace engine {

namespace {

constexpr std::array<unsigned char, 8> kMagic{0x89, 'T', 'A', 'I', 'N', 'D', 'X', '\n'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 4 + 4 + 8;
constexpr std::size_t kDigestSize = 32;

using Digest = std::array<unsigned char, kDigestSize>;

Digest sha256(const unsigned char* data, std::size_t size) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != kDigestSize) {
        throw Error{ErrorCode::kInternal, "SHA-256 digest failed"};
    }
    return digest;
}

class Writer {
public:
    void fixed(std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
    }
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<char>((value & 0x7F) | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<char>(value));
    }
    void text(std::string_view text) {
        varint(text.size());
        out_.append(text);
    }
    void raw(const void* data, std::size_t size) {
        out_.append(static_cast<const char*>(data), size);
    }
    std::string& out() noexcept { return out_; }

private:
    std::string out_;
};

[[noreturn]] void corrupted(const char* what) {
    throw IndexFormatError{std::string("population index is corrupted: ") + what};
}

class Reader {
public:
    explicit Reader(std::span<const unsigned char> data) noexcept : data_(data) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (pos_ == data_.size()) corrupted("a number runs past the end");
            const unsigned char byte = data_[pos_++];
            const std::uint64_t bits = byte & 0x7F;
            if (shift == 63 && bits > 1) corrupted("a number is too large");
            value |= bits << shift;
            if ((byte & 0x80) == 0) {
                if (byte == 0 && shift > 0) corrupted("a number is not in its shortest form");
                return value;
            }
            if (shift == 63) corrupted("a number is too large");
        }
    }
    // A count of items that take at least `min_item_size` bytes each, bounded by what is left.
    std::size_t count(std::size_t min_item_size) {
        const std::uint64_t n = varint();
        if (n > remaining() / min_item_size) corrupted("a count exceeds the data");
        return static_cast<std::size_t>(n);
    }
    std::string_view text() {
        const std::uint64_t size = varint();
        if (size > remaining()) corrupted("a text runs past the end");
        const std::string_view text(reinterpret_cast<const char*>(data_.data() + pos_),
                                    static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        return text;
    }

private:
    std::span<const unsigned char> data_;
    std::size_t pos_ = 0;
};

std::uint64_t read_fixed(const unsigned char* p, std::size_t bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) corrupted("counts overflow");
    return a + b;
}

// Histogram entries sorted by text number, for writing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> numbered(
    const GroupCounts::Histogram& histogram,
    const std::unordered_map<std::string_view, std::uint64_t>& numbers) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(histogram.size());
    for (const auto& [text, occurrences] : histogram) {
        pairs.emplace_back(numbers.at(text), occurrences);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

template <class Map>
std::vector<typename Map::const_pointer> sorted_by_key(const Map& map) {
    std::vector<typename Map::const_pointer> items;
    items.reserve(map.size());
    for (const auto& item : map) items.push_back(&item);
    std::sort(items.begin(), items.end(), [](auto a, auto b) { return a->first < b->first; });
    return items;
}

constexpr std::array<Attribute, kAttributeCount> kAttributes{Attribute::kClientProfile,
                                                             Attribute::kJurisdiction};

}  // namespace

std::string PopulationIndex::to_bytes() const {
    check_usable();
    std::vector<std::string_view> texts(texts_.begin(), texts_.end());
    std::sort(texts.begin(), texts.end());
    std::unordered_map<std::string_view, std::uint64_t> numbers;
    numbers.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) numbers.emplace(texts[i], i);

    Writer writer;
    writer.raw(kMagic.data(), kMagic.size());
    writer.fixed(kFormatVersion, 4);
    writer.fixed(0, 4);
    writer.fixed(0, 8);  // payload size, filled in below
    writer.varint(entries_);
    writer.varint(skipped_);
    writer.varint(texts.size());
    for (const std::string_view text : texts) writer.text(text);
    writer.varint(groups_.size());
    for (const auto* group : sorted_by_key(groups_)) {
        writer.text(group->first);
        writer.varint(group->second.counts.size());
        for (const Attribute attribute : kAttributes) {
            const auto pairs = numbered(group->second.counts.histogram(attribute), numbers);
            writer.varint(pairs.size());
            for (const auto& [number, occurrences] : pairs) {
                writer.varint(number);
                writer.varint(occurrences);
            }
        }
    }
    writer.varint(keys_.size());
    for (const auto* key : sorted_by_key(keys_)) {
        writer.text(key->first);
        writer.varint(key->second.entries);
    }

    std::string& out = writer.out();
    const std::uint64_t payload = out.size() - kHeaderSize;
    for (std::size_t i = 0; i < 8; ++i) {
        out[kHeaderSize - 8 + i] = static_cast<char>(payload >> (8 * i));
    }
    const Digest digest = sha256(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    writer.raw(digest.data(), digest.size());
    return std::move(out);
}

// Reads a payload into an index, checking as it goes.
class IndexReader {
public:
    using Group = PopulationIndex::Group;
    using Key = PopulationIndex::Key;

    static PopulationIndex read(std::span<const unsigned char> payload) {
        Reader in(payload);
        PopulationIndex index;
        index.entries_ = in.varint();
        index.skipped_ = in.varint();

        // Texts: each a length and at least no bytes.
        const std::size_t text_count = in.count(1);
        std::vector<std::string_view> texts;
        texts.reserve(text_count);
        index.texts_.reserve(text_count);
        for (std::size_t i = 0; i < text_count; ++i) {
            const std::string_view text = in.text();
            if (!texts.empty() && !(texts.back() < text)) corrupted("texts out of order");
            texts.push_back(*index.texts_.emplace(text).first);
        }
        std::vector<bool> used(text_count, false);

        // Groups: a key, a size and two pair counts, so at least four bytes each.
        const std::size_t group_count = in.count(4);
        index.groups_.reserve(group_count);
        std::string previous;
        for (std::size_t g = 0; g < group_count; ++g) {
            const std::string_view key = in.text();
            if (g > 0 && !(previous < key)) corrupted("groups out of order");
            previous.assign(key);
            Group& group = index.groups_.emplace(std::string(key), Group()).first->second;
            const std::uint64_t size = in.varint();
            if (size == 0) corrupted("an empty group");
            group.counts.set_size(size);
            for (const Attribute attribute : kAttributes) {
                auto& histogram = group.counts.histogram(attribute);
                const std::size_t pairs = in.count(2);
                histogram.reserve(pairs);
                std::uint64_t total = 0;
                std::uint64_t previous_number = 0;
                for (std::size_t p = 0; p < pairs; ++p) {
                    const std::uint64_t number = in.varint();
                    if (number >= text_count) corrupted("a text number out of range");
                    if (p > 0 && number <= previous_number) corrupted("text numbers out of order");
                    previous_number = number;
                    const std::uint64_t occurrences = in.varint();
                    if (occurrences == 0) corrupted("a text that never occurs");
                    total = checked_add(total, occurrences);
                    histogram.emplace(texts[number], occurrences);
                    used[number] = true;
                }
                if (total > size) corrupted("more attribute texts than group entries");
            }
            group.l_diversity = group.counts.l_diversity();
        }
        if (std::find(used.begin(), used.end(), false) != used.end()) corrupted("an unused text");

        // Keys: a key and a count, at least two bytes each.
        const std::size_t key_count = in.count(2);
        index.keys_.reserve(key_count);
        std::unordered_map<const Group*, std::uint64_t> group_entries;
        group_entries.reserve(group_count);
        std::uint64_t entries = 0;
        for (std::size_t k = 0; k < key_count; ++k) {
            const std::string_view key = in.text();
            if (k > 0 && !(previous < key)) corrupted("keys out of order");
            previous.assign(key);
            const std::uint64_t count = in.varint();
            if (count == 0) corrupted("a key without entries");
            const auto grouping = grouping_key_of(key);
            const auto group = grouping ? index.groups_.find(*grouping) : index.groups_.end();
            if (group == index.groups_.end()) corrupted("a key without its group");
            index.keys_.emplace(std::string(key), Key{count, &group->second});
            std::uint64_t& in_group = group_entries[&group->second];
            in_group = checked_add(in_group, count);
            entries = checked_add(entries, count);
        }
        if (in.remaining() != 0) corrupted("data after the last key");
        if (entries != index.entries_) corrupted("key counts do not add up to the entries");
        for (const auto& [key, group] : index.groups_) {
            const auto found = group_entries.find(&group);
            if (found == group_entries.end() || found->second != group.counts.size()) {
                corrupted("group sizes do not match their keys");
            }
        }
        return index;
    }
};

PopulationIndex PopulationIndex::from_bytes(std::span<const unsigned char> data) {
    if (data.size() < kMagic.size() ||
        std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0) {
        throw IndexFormatError{"data is not a population index"};
    }
    if (data.size() < kHeaderSize + kDigestSize) {
        throw IndexFormatError{"population index is truncated"};
    }
    const auto version = static_cast<std::uint32_t>(read_fixed(data.data() + kMagic.size(), 4));
    if (version != kFormatVersion) {
        throw IndexFormatError{"population index format version " + std::to_string(version) +
                               " is not supported (this build reads version " +
                               std::to_string(kFormatVersion) + ")"};
    }
    if (read_fixed(data.data() + kMagic.size() + 4, 4) != 0) {
        throw IndexFormatError{"population index has unknown flags"};
    }
    const std::uint64_t payload = read_fixed(data.data() + kMagic.size() + 8, 8);
    const std::size_t available = data.size() - kHeaderSize - kDigestSize;
    if (payload > available) throw IndexFormatError{"population index is truncated"};
    if (payload < available) {
        throw IndexFormatError{"population index is followed by unexpected data"};
    }
    const std::size_t body = kHeaderSize + available;
    const Digest digest = sha256(data.data(), body);
    if (std::memcmp(digest.data(), data.data() + body, kDigestSize) != 0) {
        throw IndexFormatError{"population index checksum does not match: the data is corrupted"};
    }
    return IndexReader::read(data.subspan(kHeaderSize, available));
}

}  // namespace engine
