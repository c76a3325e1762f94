// The index byte form: from_bytes on any bytes refuses them with IndexFormatError or reads an
// index that writes exactly those bytes back (the form is canonical).
//
// The checksum and the payload size would stop nearly every mutation at the header, so the
// input is first taken as it is, and then with those two made right: a whole blob (it starts
// with the magic) has its size and checksum written over, and anything else is taken as a
// payload behind a valid header.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/population.hpp"
#include "fuzz.hpp"

namespace {

constexpr std::array<unsigned char, 8> kMagic{0x89, 'T', 'A', 'I', 'N', 'D', 'X', '\n'};
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kDigestSize = 32;

void put_le(std::string& out, std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// Writes the payload size into the header and the checksum after the payload.
void seal(std::string& blob) {
    put_le(blob, 16, blob.size() - kHeaderSize - kDigestSize, 8);
    unsigned int length = 0;
    const std::size_t body = blob.size() - kDigestSize;
    auto* digest = reinterpret_cast<unsigned char*>(blob.data() + body);
    if (EVP_Digest(blob.data(), body, digest, &length, EVP_sha256(), nullptr) != 1) {
        fuzz::fail("SHA-256 failed");
    }
}

void try_read(const std::string& blob) {
    engine::PopulationIndex index;
    try {
        index = engine::PopulationIndex::from_bytes(fuzz::bytes_of(blob));
    } catch (const engine::IndexFormatError&) {
        return;
    }
    fuzz::check(index.to_bytes() == blob, "an accepted blob writes other bytes");
    // The index read is a working one: its withheld counts derive, and merged with itself it
    // counts everything twice and still writes a blob it reads, or, where twice its counts
    // would not fit, refuses the merge and stays as it was.
    (void)index.withheld_counts();
    const std::uint64_t entries = index.entries();
    try {
        index.merge(index);
    } catch (const engine::Error& error) {
        fuzz::check(error.code == engine::ErrorCode::kOverflow, "a merge failed but for overflow");
        fuzz::check(index.to_bytes() == blob, "a refused merge changed the index");
        return;
    }
    index.prepare();
    fuzz::check(index.entries() == 2 * entries, "an index merged with itself lost entries");
    fuzz::check_round_trip(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    try_read(input);

    std::string blob;
    if (size >= kHeaderSize + kDigestSize && std::memcmp(data, kMagic.data(), kMagic.size()) == 0) {
        blob = input;
    } else {
        blob.assign(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
        blob.append("\x01\0\0\0\0\0\0\0", 8);  // version 1, no flags
        blob.append(8, '\0');                  // payload size, sealed below
        blob += input;
        blob.append(kDigestSize, '\0');
    }
    seal(blob);
    if (blob != input) try_read(blob);
    return 0;
}
