#include "link_codec.h"

#include <cstring>

#include <algorithm>

namespace orbexsim {

uint8_t ByteSum(uint8_t start, const uint8_t* bytes, size_t count) {
    // Runs of 64 bytes, each added up on its own into a word that cannot
    // overflow (64 * 255), which the compiler turns into vector additions;
    // the bytes after the last whole run one at a time.
    constexpr size_t kRun = 64;
    unsigned sum = start;
    size_t i = 0;
    for (; i + kRun <= count; i += kRun) {
        unsigned run = 0;
        for (size_t j = 0; j < kRun; ++j) run += bytes[i + j];
        sum += run;
    }
    for (; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

Bytes NormalPacket(int channel, int command, int parameter) {
    Bytes p{static_cast<uint8_t>(channel), static_cast<uint8_t>(command), static_cast<uint8_t>(parameter)};
    p.push_back(static_cast<uint8_t>(p[0] + p[1] + p[2]));
    return p;
}

// g++ 12 at -O3 wrongly reports the copy of the data below as an overflow
// (it takes a length it cannot bound for one beyond any object; GCC bug
// 106199): silenced for this function alone.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
Bytes ExtendedPacket(int channel, int command, std::string_view data) {
    size_t length = data.size();
    const uint8_t header[4] = {static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(command),
                               static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>((length >> 8) & 0xFF)};
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // Built in place: the whole packet sized at once, the data copied in a
    // single time, the sum taken over the header and the data.
    Bytes p(sizeof header + length + 1);
    std::memcpy(p.data(), header, sizeof header);
    if (length > 0) std::memcpy(p.data() + sizeof header, bytes, length);
    p.back() = ByteSum(ByteSum(0, header, sizeof header), bytes, length);
    return p;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

uint8_t PacketSum(const HostPacket& packet, uint8_t seed) {
    if (!packet.extended) return static_cast<uint8_t>(seed + packet.header[0] + packet.header[1] + packet.header[2]);
    return ByteSum(ByteSum(seed, packet.header, sizeof packet.header), packet.data.data(), packet.data.size());
}

void PacketAssembler::Feed(const uint8_t* bytes, size_t count, std::vector<HostPacket>& out) {
    size_t i = 0;
    while (i < count) {
        if (headerFill_ < 4) {
            packet_.header[headerFill_++] = bytes[i++];
            if (headerFill_ < 4) continue;
            packet_.extended = (packet_.header[0] & 0x80) != 0;
            packet_.data.clear();
            if (!packet_.extended) {
                packet_.checksum = packet_.header[3];
                out.push_back(packet_);
                headerFill_ = 0;
                continue;
            }
            dataWanted_ = packet_.header[2] | (packet_.header[3] << 8);
            packet_.data.reserve(dataWanted_);
            continue;
        }
        if (packet_.data.size() < dataWanted_) {
            size_t take = std::min(dataWanted_ - packet_.data.size(), count - i);
            packet_.data.insert(packet_.data.end(), bytes + i, bytes + i + take);
            i += take;
            continue;
        }
        packet_.checksum = bytes[i++];
        out.push_back(std::move(packet_));
        packet_ = HostPacket{};
        headerFill_ = 0;
    }
}

void PacketAssembler::Reset() {
    packet_ = HostPacket{};
    headerFill_ = 0;
    dataWanted_ = 0;
}

}  // namespace orbexsim
