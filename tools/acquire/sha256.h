// SHA-256 (FIPS 180-4) of files and byte strings, for the run summary. Small
// enough to keep here rather than pull in a crypto library for one digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acquire {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t length);
    std::array<uint8_t, 32> Final();

private:
    void Block(const uint8_t* block);
    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

// Lower-case hex digest.
std::string Sha256Hex(const void* data, size_t length);
// Digest of a file's contents; nothing when it cannot be read.
std::optional<std::string> Sha256File(const std::string& path);

}  // namespace acquire
