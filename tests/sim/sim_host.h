// A bare host for the board's own tests: two connections as the library
// opens them, whole packets read from the board, answers built with the
// seeded checksums the board expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_impl.h"
#include "image.h"
#include "link_codec.h"
#include "orbex_sim.h"

namespace simtest {

using namespace std::chrono_literals;
using orbexsim::Bytes;

struct Packet {
    bool extended = false;
    int channel = 0;
    int command = 0;
    int parameter = 0;
    Bytes data;
    uint8_t checksum = 0;
};

class SimHost {
public:
    explicit SimHost(orbexsim::Board& board) : board_(board) {
        device_ = board.Open();
        reader_ = board.Open();
        board.SetReplyTimeout(5s);
    }
    ~SimHost() {
        board_.Close(reader_);
        board_.Close(device_);
    }

    uint32_t Control(uint32_t code, const Bytes& in = {}, Bytes* out = nullptr, uint32_t outLength = 0) {
        uint32_t returned = 0, error = 0;
        Bytes buffer(outLength);
        int ok = board_.Control(device_, code, in.data(), static_cast<uint32_t>(in.size()), buffer.data(), outLength,
                                &returned, &error);
        if (out != nullptr) *out = Bytes(buffer.begin(), buffer.begin() + returned);
        return ok ? 0 : error;
    }
    uint32_t Write(const Bytes& bytes) { return Control(orbexsim::kCodeWrite, bytes); }
    void Reset() { ASSERT_EQ(Control(orbexsim::kCodeReset), 0u); }

    // Resets the board and sends it an image of script built for its own kind.
    void Boot(const std::string& script) {
        Reset();
        ASSERT_EQ(Write(orbexsim::BuildImage(board_.transputer(), script)), 0u);
    }

    // Reads count bytes; 0, or the error code of a failed read.
    uint32_t ReadBytes(Bytes& out, uint32_t count, std::chrono::milliseconds wait = 5s) {
        out.assign(count, 0);
        uint32_t error = 0;
        bool timedOut = false;
        if (board_.ReadFor(reader_, out.data(), count, &error, wait, &timedOut)) return 0;
        return timedOut ? 0xFFFFFFFF : error;
    }

    // The next whole packet from the board (fails the test on a time-out).
    Packet ReadPacket() {
        Packet p;
        Bytes header;
        EXPECT_EQ(ReadBytes(header, 4), 0u) << "no packet from the board";
        if (header.size() != 4) return p;
        p.extended = (header[0] & 0x80) != 0;
        p.channel = header[0] & 0x7F;
        p.command = header[1];
        if (!p.extended) {
            p.parameter = header[2];
            p.checksum = header[3];
            return p;
        }
        Bytes rest;
        EXPECT_EQ(ReadBytes(rest, static_cast<uint32_t>((header[2] | header[3] << 8) + 1)), 0u);
        p.data.assign(rest.begin(), rest.end() - 1);
        p.checksum = rest.back();
        return p;
    }

    // Answers as the host does: a normal reply seeded with seed (which moves on).
    void Reply(int channel, int status, uint8_t& seed) {
        seed = static_cast<uint8_t>(seed + channel + status);
        Write(Bytes{static_cast<uint8_t>(channel), static_cast<uint8_t>(status), 0, seed});
    }
    void ReplyExtended(int channel, int status, const Bytes& data, uint8_t& seed) {
        Bytes header{static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(status),
                     static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8)};
        for (uint8_t b : header) seed = static_cast<uint8_t>(seed + b);
        Write(header);
        Write(data);
        for (uint8_t b : data) seed = static_cast<uint8_t>(seed + b);
        Write(Bytes{seed});
    }

    orbexsim::Connection* device() { return device_; }
    orbexsim::Connection* reader() { return reader_; }

private:
    orbexsim::Board& board_;
    orbexsim::Connection* device_;
    orbexsim::Connection* reader_;
};

}  // namespace simtest
