// The byte form of a population index.
//
//   header   magic (8 bytes) | format version (u32 LE) | flags (u32 LE, 0) | payload size (u64 LE)
//   payload  entries, skipped                                  (varints)
//            text count, then each text: length, bytes         (sorted, each used at least once)
//            key count, then each quasi-identifier key:        (sorted by key)
//              length, bytes, entries,
//              for each of client profile and jurisdiction:
//                pair count, then (text number, occurrences)   (text numbers ascending)
//            profile count, then each profile:                 (sorted by encoded profile)
//              length, bytes, entries
//   trailer  SHA-256 of header and payload (32 bytes)
//
// Varints are unsigned LEB128 in their shortest form. Groups are not written: each key names
// its own. Everything is sorted and nothing is optional, so equal indexes give equal bytes;
// the reader accepts exactly that form and checks that the counts agree with one another, so
// a blob it accepts is a whole, consistent index. The profiles are those of the entries whose
// keys are ambiguous (a "|" inside a text); the reader counts them again and accepts the blob
// only if that gives exactly those keys.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/engine.hpp"
#include "engine/population.hpp"

namespace engine {

namespace {

constexpr std::array<unsigned char, 8> kMagic{0x89, 'T', 'A', 'I', 'N', 'D', 'X', '\n'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 4 + 4 + 8;
constexpr std::size_t kDigestSize = 32;

using Digest = std::array<unsigned char, kDigestSize>;

Digest sha256(const unsigned char* data, std::size_t size) {
    return sha256_of({reinterpret_cast<const char*>(data), size});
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

// The numbers 0 to n - 1 in the order of their keys' bytes.
template <class Value>
std::vector<std::uint32_t> sorted_numbers(const KeyTable<Value>& table) {
    std::vector<std::uint32_t> numbers(table.size());
    for (std::uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
    std::sort(numbers.begin(), numbers.end(),
              [&](std::uint32_t a, std::uint32_t b) { return table.key(a) < table.key(b); });
    return numbers;
}

}  // namespace

std::string PopulationIndex::to_bytes() const {
    check_usable();
    // Texts are written in byte order and referred to by their place in it.
    const std::vector<std::uint32_t> texts = sorted_numbers(texts_);
    std::vector<std::uint64_t> place(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) place[texts[i]] = i;

    Writer writer;
    writer.raw(kMagic.data(), kMagic.size());
    writer.fixed(kFormatVersion, 4);
    writer.fixed(0, 4);
    writer.fixed(0, 8);  // payload size, filled in below
    writer.varint(entries_);
    writer.varint(skipped_);
    writer.varint(texts.size());
    for (const std::uint32_t text : texts) writer.text(texts_.key(text));
    writer.varint(keys_.size());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const std::uint32_t key : sorted_numbers(keys_)) {
        const auto& counts = keys_.value(key).counts;
        writer.text(keys_.key(key));
        writer.varint(counts.size());
        for (const Attribute attribute : kAttributes) {
            pairs.clear();
            counts.histogram(attribute).for_each(
                [&](std::uint32_t text, std::uint64_t n) { pairs.emplace_back(place[text], n); });
            std::sort(pairs.begin(), pairs.end());
            writer.varint(pairs.size());
            for (const auto& [number, occurrences] : pairs) {
                writer.varint(number);
                writer.varint(occurrences);
            }
        }
    }
    const auto profiles = profiles_.sorted();
    writer.varint(profiles.size());
    for (const auto& [profile, occurrences] : profiles) {
        writer.text(profile);
        writer.varint(occurrences);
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
    // The profiles must be exactly the entries of the ambiguous keys: counted again on their
    // own, they give those keys, with the same entries and attribute texts.
    static void check_profiles(const PopulationIndex& index) {
        PopulationIndex recounted;
        bool all_ambiguous = true;
        std::uint64_t entries = 0;
        index.profiles_.for_each([&](const TradeView& profile, std::uint64_t occurrences) {
            all_ambiguous = all_ambiguous && ProfileCounts::ambiguous(profile);
            // Summed first, so that no count of the recount can wrap around to agree.
            entries = checked_add(entries, occurrences);
            recounted.add(profile, occurrences);
        });
        if (!all_ambiguous) corrupted("a profile whose key is not ambiguous");
        std::size_t ambiguous_keys = 0;
        for (std::uint32_t k = 0; k < index.keys_.size(); ++k) {
            const std::string_view key = index.keys_.key(k);
            if (std::count(key.begin(), key.end(), '|') == 5) continue;
            ++ambiguous_keys;
            const auto theirs = recounted.keys_.find(key);
            if (!theirs || texts_of(index, index.keys_.value(k).counts) !=
                               texts_of(recounted, recounted.keys_.value(*theirs).counts)) {
                corrupted("the profiles do not match their keys");
            }
        }
        if (ambiguous_keys != recounted.keys_.size()) {
            corrupted("the profiles do not match their keys");
        }
    }

private:
    // A key's entries and its attribute texts with their counts, by text, in order.
    using Texts = std::pair<std::uint64_t, std::vector<std::pair<std::string_view, std::uint64_t>>>;
    static Texts texts_of(const PopulationIndex& index,
                          const GroupCounts<NumberHistogram>& counts) {
        Texts texts{counts.size(), {}};
        for (const Attribute a : kAttributes) {
            const std::size_t start = texts.second.size();
            counts.histogram(a).for_each([&](std::uint32_t text, std::uint64_t n) {
                texts.second.emplace_back(index.texts_.key(text), n);
            });
            std::sort(texts.second.begin() + static_cast<std::ptrdiff_t>(start),
                      texts.second.end());
            texts.second.emplace_back(std::string_view(), 0);  // between the two attributes
        }
        return texts;
    }

public:
    static PopulationIndex read(std::span<const unsigned char> payload) {
        Reader in(payload);
        PopulationIndex index;
        index.entries_ = in.varint();
        index.skipped_ = in.varint();

        // Texts: each a length and its bytes, in strictly ascending order, so each is new and
        // its number is its place.
        const std::size_t text_count = in.count(1);
        index.texts_.reserve(text_count);
        std::string_view previous;
        for (std::size_t i = 0; i < text_count; ++i) {
            const std::string_view text = in.text();
            if (i > 0 && !(previous < text)) corrupted("texts out of order");
            previous = text;
            index.texts_.add(text);
        }
        std::vector<bool> used(text_count, false);

        // Keys: a key, its entries and two pair counts, so at least four bytes each.
        const std::size_t key_count = in.count(4);
        index.keys_.reserve(key_count);
        std::uint64_t entries = 0;
        std::string grouping;
        std::string rebuilt;
        for (std::size_t k = 0; k < key_count; ++k) {
            const std::string_view key = in.text();
            if (k > 0 && !(previous < key)) corrupted("keys out of order");
            previous = key;
            if (!grouping_key_of(key, grouping)) {
                corrupted("a key that is not a quasi-identifier key");
            }
            // A key holding a "|" in a text is checked against its profiles below; any other
            // must be exactly the key its values build, or lookups and explanations, which
            // read it two ways, could count it apart.
            if (std::count(key.begin(), key.end(), '|') == 5 &&
                !is_key_of_its_values(key, rebuilt)) {
                corrupted("a key that is not the key of its values");
            }
            const std::uint32_t number = index.key_number(key);
            auto& counts = index.keys_.value(number).counts;
            const std::uint64_t size = in.varint();
            if (size == 0) corrupted("a key without entries");
            counts.add_entries(size);
            entries = checked_add(entries, size);
            for (const Attribute attribute : kAttributes) {
                auto& histogram = counts.histogram(attribute);
                const std::size_t pairs = in.count(2);
                std::uint64_t total = 0;
                std::uint64_t previous_number = 0;
                for (std::size_t p = 0; p < pairs; ++p) {
                    const std::uint64_t text = in.varint();
                    if (text >= text_count) corrupted("a text number out of range");
                    if (p > 0 && text <= previous_number) corrupted("text numbers out of order");
                    previous_number = text;
                    const std::uint64_t occurrences = in.varint();
                    if (occurrences == 0) corrupted("a text that never occurs");
                    total = checked_add(total, occurrences);
                    histogram.add(static_cast<std::uint32_t>(text), occurrences);
                    used[text] = true;
                }
                if (total > size) corrupted("more attribute texts than entries");
            }
        }
        // Profiles: a length, at least eight tag bytes and a count each.
        const std::size_t profile_count = in.count(10);
        std::string previous_profile;
        for (std::size_t p = 0; p < profile_count; ++p) {
            const std::string_view profile = in.text();
            if (p > 0 && !(previous_profile < profile)) corrupted("profiles out of order");
            previous_profile.assign(profile);
            if (!index.profiles_.add_encoded(profile, in.varint())) corrupted("a bad profile");
        }
        if (in.remaining() != 0) corrupted("data after the last profile");
        if (entries != index.entries_) corrupted("key counts do not add up to the entries");
        if (std::find(used.begin(), used.end(), false) != used.end()) corrupted("an unused text");
        for (std::uint32_t g = 0; g < index.groups_.size(); ++g) index.mark_dirty(g);
        index.prepare();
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
    PopulationIndex read = IndexReader::read(data.subspan(kHeaderSize, available));
    IndexReader::check_profiles(read);
    return read;
}

}  // namespace engine
