// A link installed over the test board, with drive C: in a temporary
// directory and tracing on: the services suites feed request packets through
// the real receive thread and read the answers off the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace harness {

using testbackend::Bytes;

// One packet cut from the written stream.
struct Packet {
    Bytes header;  // 4 bytes
    Bytes data;    // extended packets only
    int checksum;  // byte 3 of a normal packet, the trailing byte of an extended one
    bool extended() const { return (header[0] & 0x80) != 0; }
    int channel() const { return header[0] & 0x7F; }
    int status() const { return header[1]; }
};

// Cuts a byte stream into packets; false when it does not end on a packet edge.
inline bool ParsePackets(const Bytes& stream, std::vector<Packet>* packets) {
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        Packet packet;
        packet.header.assign(stream.begin() + at, stream.begin() + at + 4);
        at += 4;
        if (packet.extended()) {
            size_t length = packet.header[2] | packet.header[3] << 8;
            if (at + length + 1 > stream.size()) return false;
            packet.data.assign(stream.begin() + at, stream.begin() + at + length);
            packet.checksum = stream[at + length];
            at += length + 1;
        } else {
            packet.checksum = packet.header[3];
        }
        packets->push_back(packet);
    }
    return at == stream.size();
}

// The checksum byte a request packet ends with (the seed of its answer).
inline int RequestChecksum(const Bytes& packet) { return packet.back(); }

// The answer [channel, status, 0, seed + channel + status] and its new seed.
inline Bytes NormalAnswer(int* seed, int channel, int status) {
    *seed = (*seed + channel + status) & 0xFF;
    return Bytes{static_cast<uint8_t>(channel), static_cast<uint8_t>(status), 0, static_cast<uint8_t>(*seed)};
}

// An extended answer: header, data, seeded checksum; advances the seed.
inline Bytes ExtendedAnswer(int* seed, int channel, int status, const Bytes& data) {
    Bytes packet;
    packet.reserve(data.size() + 5);
    packet.push_back(static_cast<uint8_t>(channel | 0x80));
    packet.push_back(static_cast<uint8_t>(status));
    packet.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    packet.push_back(static_cast<uint8_t>(data.size() >> 8));
    packet.insert(packet.end(), data.begin(), data.end());
    int sum = *seed;
    for (size_t i = 0; i < packet.size(); ++i) sum += packet[i];
    *seed = sum & 0xFF;
    packet.push_back(static_cast<uint8_t>(*seed));
    return packet;
}

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The filer requests as the AI sends them.
inline Bytes OpenRequest(int channel, int mode, const std::string& name) {
    Bytes data;
    data.reserve(name.size() + 1);
    data.push_back(static_cast<uint8_t>(mode));
    data.insert(data.end(), name.begin(), name.end());
    return testbackend::ExtendedPacket(channel, 1, data);
}
inline Bytes ReadRequest(int channel, int size) {
    return testbackend::ExtendedPacket(channel, 5, Bytes{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
}
inline Bytes WriteRequest(int channel, const Bytes& block) { return testbackend::ExtendedPacket(channel, 6, block); }
inline Bytes SeekRequest(int channel, int32_t offset) {
    uint32_t bits = static_cast<uint32_t>(offset);
    return testbackend::ExtendedPacket(channel, 7,
                                       Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                             static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)});
}

inline LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::WriteFile(drive / "AiTrace.Log", "");
        diag::SetTraceSwitch(1);
        window = OrbexCreateWindow(&QuietProc, nullptr);
        OrbexSetMainWindow(window);
        ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }

    void TearDown() override {
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window);
    }

    // Feeds one request and waits until it has been handled and the receive
    // thread waits for the next; returns what was written in answer.
    Bytes Exchange(const Bytes& request) {
        board.ClearWrites();
        board.Feed(request);
        EXPECT_TRUE(board.WaitUntilReadBlocked());
        return board.WrittenBytes();
    }
    std::vector<Packet> ExchangePackets(const Bytes& request) {
        std::vector<Packet> packets;
        EXPECT_TRUE(ParsePackets(Exchange(request), &packets));
        return packets;
    }
    // The single status byte of a normal answer.
    int StatusOf(const Bytes& request) {
        Bytes answer = Exchange(request);
        return answer.size() == 4 ? answer[1] : -1;
    }

    std::vector<std::string> ErrorLog() { return Texts(drive / "AiError.Log"); }
    std::vector<std::string> TraceLog() { return Texts(drive / "AiTrace.Log"); }
    static std::vector<std::string> Texts(const std::string& path) {
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(path)) texts.push_back(testenv::LogText(line));
        return texts;
    }

    // Alert types posted to the main window so far (taken from the queue).
    std::vector<int> TakeAlerts() {
        std::vector<int> alerts;
        OrbexMsg msg;
        while (OrbexPeekMessage(&msg, nullptr, AiMsgAlert, AiMsgAlert, OrbexPeekRemove))
            alerts.push_back(static_cast<int>(msg.wParam));
        return alerts;
    }

    testenv::DriveC drive;
    testbackend::TestBoard board;
    HWND window = nullptr;
    LorqChannel table[LorqChannelCount] = {};
};

}  // namespace harness
