// The link in Wireshark: orbex-acquire captures a run as pcapng (or as
// ORBEXCAP, converted with orbex-decode --pcapng), capinfos must accept the
// file, and tshark with the link's dissector (tools/wireshark/orbex32.lua)
// must see every packet orbex-decode lists the same way: direction, channel,
// form, command or status, length, checksum and its verdict, and meaning;
// the console lines and the boot image as well. A checksum corrupted in the
// file must be flagged by both, at the same packets.
//
// Debian's tshark (which brings capinfos) is installed by make test's
// dependency step; without it the tests are skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pcapng.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace {

using Json = nlohmann::json;
using testenv::ProgramOutcome;
using testenv::ReadFile;
using testenv::RunProgram;
using testenv::TempDir;

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One packet as a tool saw it.
struct Seen {
    std::string direction;  // from_ai or to_ai
    int channel = -1;
    bool extended = false;
    std::string role;       // command, status or byte: what the tool called byte 1
    int code = -1;
    int length = 0;
    int checksum = -1;
    std::string verdict;    // ok, bad, unknown
    std::string meaning;
    // tshark only: the frame that completed it, and how many frames it came from.
    int frame = 0;
    int parts = 1;

    bool operator==(const Seen& other) const {
        return direction == other.direction && channel == other.channel && extended == other.extended &&
               role == other.role && code == other.code && length == other.length && checksum == other.checksum &&
               verdict == other.verdict && meaning == other.meaning;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.direction << " ch " << seen.channel << (seen.extended ? " ext " : " normal ") << seen.role
               << " " << seen.code << " len " << seen.length << " cs " << seen.checksum << " " << seen.verdict
               << " \"" << seen.meaning << "\"" << (seen.frame != 0 ? " (frame " + std::to_string(seen.frame) + ")" : "");
}

// What one capture looks like to each tool.
struct Views {
    std::vector<Seen> packets;
    std::vector<std::string> consoleLines;  // direction, then the text
    std::vector<std::string> boots;         // bytes, blocks, hash verdict
    size_t checksumFailures = 0;
    size_t records = 0;
};

// ---- Captures made here, record by record ----

using Bytes = std::vector<uint8_t>;

void Put(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t Sum(uint8_t seed, const Bytes& bytes) {
    for (uint8_t b : bytes) seed = static_cast<uint8_t>(seed + b);
    return seed;
}

constexpr uint32_t CodeWrite = 0x9C402010;
constexpr uint32_t CodeReset = 0x9C402008;
constexpr uint32_t CodeRelease = 0x9C402018;

// An ORBEXCAP capture (docs/capture.md), a record at a time.
class CaptureBuilder {
public:
    CaptureBuilder() {
        for (char c : std::string("ORBEXCAP")) bytes_.push_back(static_cast<uint8_t>(c));
        Put(bytes_, 1, 2);
        Put(bytes_, 24, 2);
        Put(bytes_, 0, 4);
        Put(bytes_, 1735084441000000, 8);
    }
    CaptureBuilder& Read(const Bytes& data) { return Record('R', 1, 2, 0, 0, data); }
    CaptureBuilder& ReadFailed(uint32_t error) { return Record('R', 0, 2, 0, error, {}); }
    CaptureBuilder& Write(const Bytes& data) { return Record('W', 1, 1, CodeWrite, 0, data); }
    CaptureBuilder& WriteRefused(const Bytes& data) { return Record('W', 0, 1, CodeWrite, 21, data); }
    CaptureBuilder& Control(uint32_t code, const Bytes& out = {}, int ok = 1) {
        return Record('C', ok, 1, code, ok ? 0 : 31, out);
    }
    CaptureBuilder& Record(char kind, int ok, uint16_t connection, uint32_t code, uint32_t error, const Bytes& data) {
        bytes_.push_back(static_cast<uint8_t>(kind));
        bytes_.push_back(static_cast<uint8_t>(ok));
        Put(bytes_, connection, 2);
        Put(bytes_, code, 4);
        Put(bytes_, error, 4);
        Put(bytes_, micros_ += 10, 8);
        Put(bytes_, data.size(), 4);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    std::string bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    Bytes bytes_;
    uint64_t micros_ = 0;
};

Bytes Normal(int channel, int code, int parameter, uint8_t seed = 0) {
    Bytes p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(code), static_cast<uint8_t>(parameter)};
    p.push_back(Sum(seed, p));
    return p;
}

Bytes Extended(int channel, int code, const Bytes& data, uint8_t seed = 0) {
    Bytes p = {static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(code), static_cast<uint8_t>(data.size()),
               static_cast<uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(Sum(seed, p));
    return p;
}

Bytes Text(const std::string& text, bool zero = false) {
    Bytes bytes(text.begin(), text.end());
    if (zero) bytes.push_back(0);
    return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A boot image of the ORBF form: header, then the script; hash as given.
Bytes Image(const std::string& script, bool rightHash) {
    uint32_t hash = 2166136261u;
    for (char c : script) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    Bytes image = {'O', 'R', 'B', 'F', 1, 1, 0, 0};
    Put(image, script.size(), 4);
    Put(image, rightHash ? hash : hash ^ 1, 4);
    image.insert(image.end(), script.begin(), script.end());
    return image;
}

// ---- orbex-decode --json ----

Views DecoderViews(const std::string& output) {
    Views views;
    for (const std::string& line : Lines(output)) {
        Json record = Json::parse(line);
        const std::string kind = record["kind"];
        if (kind == "summary") {
            views.checksumFailures = record["checksum_failures"];
            views.records = record["records"];
        } else if (kind == "packet") {
            Seen seen;
            seen.direction = record["direction"];
            seen.channel = record["channel"];
            seen.extended = record["form"] == "extended";
            for (const char* role : {"command", "status", "byte"}) {
                if (record.contains(role)) {
                    seen.role = role;
                    seen.code = record[role];
                }
            }
            seen.length = record["length"];
            seen.checksum = record["checksum"];
            seen.verdict = !record.contains("checksum_ok") ? "unknown" : record["checksum_ok"].get<bool>() ? "ok" : "bad";
            seen.meaning = record["meaning"];
            views.packets.push_back(seen);
        } else if (kind == "console") {
            // Lines are put out at their end, or at 160 characters; a line
            // the capture's end cuts off is the decoder's alone (the dissector
            // cannot know it has ended), and the captures here have none.
            views.consoleLines.push_back(record["direction"].get<std::string>() + " " + record["text"].get<std::string>());
        } else if (kind == "boot") {
            std::string hash = record.contains("hash_ok") ? (record["hash_ok"].get<bool>() ? "ok" : "wrong") : "none";
            views.boots.push_back(std::to_string(record["bytes"].get<size_t>()) + " bytes in " +
                                  std::to_string(record["blocks"].get<size_t>()) + " blocks, hash " + hash);
        }
    }
    return views;
}

// ---- tshark -T json ----

// A key that tshark gives once as a value and more than once as an array
// (--no-duplicate-keys), as a list either way.
std::vector<Json> All(const Json& object, const std::string& key) {
    if (!object.is_object() || !object.contains(key)) return {};
    const Json& value = object[key];
    if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
    return {value};
}

int Number(const Json& value) { return std::stoi(value.get<std::string>(), nullptr, 0); }

Views TsharkViews(const std::string& output) {
    Views views;
    for (const Json& frame : Json::parse(output)) {
        const Json& layers = frame["_source"]["layers"];
        ++views.records;
        const int number = Number(layers["frame"]["frame.number"]);
        const Json& orbex = layers["orbex"];
        const int direction = Number(orbex["orbex"]["orbex.direction"]);
        for (const Json& packet : All(orbex, "orbex.packet_tree")) {
            Seen seen;
            seen.frame = number;
            seen.direction = direction == 1 ? "from_ai" : direction == 2 ? "to_ai" : "driver";
            seen.channel = Number(packet["orbex.channel"]);
            seen.extended = packet["orbex.extended"] == "1";
            for (const char* role : {"command", "status", "byte"}) {
                if (packet.contains(std::string("orbex.") + role)) {
                    seen.role = role;
                    seen.code = Number(packet[std::string("orbex.") + role]);
                }
            }
            seen.length = packet.contains("orbex.length") ? Number(packet["orbex.length"]) : 0;
            seen.checksum = Number(packet["orbex.checksum"]);
            const int status = Number(packet["orbex.checksum_tree"]["orbex.checksum.status"]);
            seen.verdict = status == 1 ? "ok" : status == 0 ? "bad" : "unknown";
            seen.meaning = packet["orbex.meaning"];
            if (packet.contains("orbex.fragment.count")) seen.parts = Number(packet["orbex.fragment.count"]);
            for (const Json& line : All(packet, "orbex.console.line")) {
                views.consoleLines.push_back(seen.direction + " " + line.get<std::string>());
            }
            if (seen.verdict == "bad" && seen.channel != 3) ++views.checksumFailures;
            // Console characters are lines to orbex-decode, not packets.
            if (seen.channel != 3) views.packets.push_back(seen);
        }
        for (const Json& boot : All(orbex, "orbex.boot_tree")) {
            std::string hash = boot.contains("orbex.boot.hash.bad") ? "wrong" : boot.contains("orbex.boot.hash") ? "ok" : "none";
            views.boots.push_back(boot["orbex.boot.bytes"].get<std::string>() + " bytes in " +
                                  boot["orbex.boot.blocks"].get<std::string>() + " blocks, hash " + hash);
        }
    }
    return views;
}

class Wireshark : public testing::Test {
protected:
    void SetUp() override {
        tshark_ = FindOnPath("tshark");
        capinfos_ = FindOnPath("capinfos");
        if (tshark_.empty() || capinfos_.empty()) {
            GTEST_SKIP() << "tshark or capinfos is not installed (Debian's tshark brings both; make test installs it)";
        }
        // A home of its own: no personal plugins, preferences or recent files of the user's.
        home_ = dir_ / "home";
        mkdir(home_.c_str(), 0755);
        std::string installed = InstalledDissector();
        if (!installed.empty() && ReadFile(installed) != ReadFile(ORBEX_DISSECTOR)) {
            GTEST_SKIP() << "another orbex32.lua is installed at " << installed
                         << ": tshark would load it before the one under test";
        }
    }

    // The orbex32.lua in Wireshark's global Lua plugin folder, if there is one.
    std::string InstalledDissector() {
        ProgramOutcome folders = Run(tshark_, {"-G", "folders"});
        for (const std::string& line : Lines(folders.out)) {
            const std::string label = "Global Lua Plugins:";
            if (line.rfind(label, 0) != 0) continue;
            std::string folder = line.substr(label.size());
            folder.erase(0, folder.find_first_not_of(" \t"));
            std::string file = folder + "/orbex32.lua";
            if (access(file.c_str(), R_OK) == 0) return file;
        }
        return "";
    }

    ProgramOutcome Run(const std::string& program, const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
        environment.emplace_back("HOME", home_);
        return RunProgram({dir_.path(), program, args, environment, false});
    }

    // A run of orbex-acquire on the simulated AI, captured to capture.
    void Acquire(const std::vector<std::string>& args, const std::string& capture) {
        std::vector<std::string> all{"--run-dir", "run" + std::to_string(++runs_), "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        ProgramOutcome run = Run(ORBEX_ACQUIRE, all, {{"ORBEX_CAPTURE", capture}});
        ASSERT_EQ(run.status, 0) << run.both();
    }

    Views Decoded(const std::string& capture) {
        ProgramOutcome decode = Run(ORBEX_DECODE, {"--json", capture});
        EXPECT_EQ(decode.status, 0) << decode.err;
        return DecoderViews(decode.out);
    }

    std::string Tshark(const std::string& capture, const std::vector<std::string>& args) {
        std::vector<std::string> all{"-X", std::string("lua_script:") + ORBEX_DISSECTOR, "-r", capture};
        all.insert(all.end(), args.begin(), args.end());
        ProgramOutcome run = Run(tshark_, all);
        EXPECT_EQ(run.status, 0) << run.err;
        // A Lua error is reported on standard error or inside the tree; either fails.
        EXPECT_EQ(run.err.find("Lua"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Lua Error"), std::string::npos) << run.out.substr(run.out.find("Lua Error"), 300);
        return run.out;
    }

    Views Dissected(const std::string& capture) {
        // Two passes, as Wireshark itself does: what a later frame finds out
        // (which frame completes a packet) is shown in the earlier one too.
        return TsharkViews(Tshark(capture, {"-2", "-T", "json", "-J", "frame orbex", "--no-duplicate-keys"}));
    }

    // The frame numbers a display filter keeps.
    std::vector<std::string> Filtered(const std::string& capture, const std::string& filter, const std::string& field) {
        return Lines(Tshark(capture, {"-Y", filter, "-T", "fields", "-e", field}));
    }

    // Every packet orbex-decode lists, in order, is the packet tshark shows.
    void ExpectSameView(const Views& decoded, const Views& dissected) {
        ASSERT_FALSE(decoded.packets.empty());
        EXPECT_EQ(dissected.packets.size(), decoded.packets.size());
        for (size_t i = 0; i < std::min(decoded.packets.size(), dissected.packets.size()); ++i) {
            ASSERT_EQ(dissected.packets[i], decoded.packets[i]) << "packet " << i;
        }
        EXPECT_EQ(dissected.consoleLines, decoded.consoleLines);
        EXPECT_EQ(dissected.boots, decoded.boots);
        EXPECT_EQ(dissected.checksumFailures, decoded.checksumFailures);
        EXPECT_EQ(dissected.records, decoded.records) << "one frame per driver call";
    }

    void ExpectCapinfosAccepts(const std::string& capture, size_t records) {
        ProgramOutcome info = Run(capinfos_, {"-t", "-E", "-c", "-M", capture});
        ASSERT_EQ(info.status, 0) << info.both();
        EXPECT_NE(info.out.find("File type:           pcapng"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("File encapsulation:  user0"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Number of packets:   " + std::to_string(records) + "\n"), std::string::npos) << info.out;
    }

    TempDir dir_;
    int runs_ = 0;
    std::string home_;
    std::string tshark_;
    std::string capinfos_;
};

// The capture of a run, straight as pcapng and converted from ORBEXCAP:
// the sample acquisition (boot, commands, kernel and filer requests, 128 KiB
// of file writes) and the small golden run, which also has console lines.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    bool convert;  // captured as ORBEXCAP, then orbex-decode --pcapng
};

TEST_F(Wireshark, EveryPacketTheDecoderListsIsDissectedTheSameWay) {
    const std::string small = std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/small.fw";
    const RunCase cases[] = {
        {"sample acquisition captured as pcapng", {}, false},
        {"sample acquisition captured as ORBEXCAP and converted", {}, true},
        {"small run with console lines captured as pcapng", {"--firmware", small}, false},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string capture = dir_ / "run.pcapng";
        const std::string original = c.convert ? dir_ / "run.cap" : capture;
        Acquire(c.args, original);
        if (HasFatalFailure()) return;
        if (c.convert) {
            ProgramOutcome convert = Run(ORBEX_DECODE, {"--pcapng", capture, original});
            ASSERT_EQ(convert.status, 0) << convert.both();
        }
        // The decoder reads the capture the run wrote, in whichever format.
        Views decoded = Decoded(original);
        Views dissected = Dissected(capture);
        ExpectCapinfosAccepts(capture, decoded.records);
        ExpectSameView(decoded, dissected);
        EXPECT_EQ(decoded.checksumFailures, 0u);
        EXPECT_EQ(decoded.boots.size(), 1u);

        // Packets the driver calls split are put together again: the host
        // reads a header and then the rest, and writes an extended packet's
        // header, data and checksum apart.
        std::set<std::string> reassembled;
        for (const Seen& seen : dissected.packets) {
            if (seen.parts > 1) reassembled.insert(seen.direction);
        }
        EXPECT_EQ(reassembled, (std::set<std::string>{"from_ai", "to_ai"}));

        // Display filters on the link's fields.
        size_t onChannel4Or5 = 0;
        std::set<std::string> framesWithChannel;
        for (const Seen& seen : dissected.packets) {
            if (seen.channel == 4 || seen.channel == 5) {
                ++onChannel4Or5;
                framesWithChannel.insert(std::to_string(seen.frame));
            }
        }
        std::vector<std::string> filtered = Filtered(capture, "orbex.channel == 4 || orbex.channel == 5", "frame.number");
        EXPECT_EQ(std::set<std::string>(filtered.begin(), filtered.end()), framesWithChannel);
        EXPECT_GT(onChannel4Or5, 0u);
        EXPECT_TRUE(Filtered(capture, "orbex.checksum.bad", "frame.number").empty());
        remove(capture.c_str());
        remove(original.c_str());
    }
}

TEST_F(Wireshark, FilerRequestsAreNamedAndFiltered) {
    const std::string capture = dir_ / "run.pcapng";
    Acquire({}, capture);
    if (HasFatalFailure()) return;
    // The sample acquisition writes 8 scans of 4 blocks of 4096 bytes.
    std::vector<std::string> writes = Filtered(capture, "orbex.filer.command == 6", "orbex.filer.bytes");
    EXPECT_EQ(writes, std::vector<std::string>(32, "4096"));
    std::vector<std::string> opened = Filtered(capture, "orbex.filer.command == 1", "orbex.filer.name");
    EXPECT_EQ(opened, (std::vector<std::string>{"C:\\RUN0001.DAT"}));
    std::vector<std::string> commands = Filtered(capture, "orbex.host.command", "orbex.host.command");
    EXPECT_EQ(commands, (std::vector<std::string>{"31", "12", "29"}));
}

// A checksum byte changed in the file: the packet is flagged by both tools,
// and so is whatever its loss spoils after it (a request the host drops
// leaves its reply without the seed it was sent with).
struct Corruption {
    const char* name;
    std::string direction;
    std::string meaning;  // of the first packet of that kind, whose checksum is changed
};

TEST_F(Wireshark, CorruptedChecksumIsFlaggedAtTheSamePackets) {
    const std::string capture = dir_ / "run.pcapng";
    Acquire({}, capture);
    if (HasFatalFailure()) return;
    const Views clean = Dissected(capture);
    const std::string bytes = ReadFile(capture);
    const Corruption corruptions[] = {
        {"a filer request from the AI", "from_ai", "write 4096 bytes to C:\\RUN0001.DAT"},
        {"a filer reply to the AI", "to_ai", "write: status 0 (ok)"},
        {"a host command", "to_ai", "command 12 (boot file version)"},
    };
    for (const Corruption& c : corruptions) {
        SCOPED_TRACE(c.name);
        int frame = 0;
        for (const Seen& seen : clean.packets) {
            if (seen.direction == c.direction && seen.meaning == c.meaning) {
                frame = seen.frame;
                break;
            }
        }
        ASSERT_NE(frame, 0) << "no packet \"" << c.meaning << "\"";
        // The packet's checksum is the last byte of the frame that completes it.
        plat::pcapng::Reader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        plat::pcapng::Packet packet;
        for (int i = 0; i < frame; ++i) ASSERT_TRUE(reader.Next(packet)) << reader.BreakReason();
        std::string corrupted = bytes;
        const size_t at = static_cast<size_t>(packet.data - reinterpret_cast<const uint8_t*>(bytes.data())) + packet.length - 1;
        corrupted[at] = static_cast<char>(corrupted[at] ^ 0x5A);
        const std::string bad = dir_ / "corrupted.pcapng";
        WriteFile(bad, corrupted);

        Views decoded = Decoded(bad);
        Views dissected = Dissected(bad);
        ExpectSameView(decoded, dissected);
        EXPECT_GE(decoded.checksumFailures, 1u);
        std::set<std::string> badFrames;
        for (const Seen& seen : dissected.packets) {
            if (seen.verdict == "bad") badFrames.insert(std::to_string(seen.frame));
        }
        EXPECT_EQ(badFrames.count(std::to_string(frame)), 1u) << "the corrupted packet, frame " << frame;
        std::vector<std::string> filtered = Filtered(bad, "orbex.checksum.bad", "frame.number");
        EXPECT_EQ(std::set<std::string>(filtered.begin(), filtered.end()), badFrames);
    }
}

}  // namespace

// Captures made here of what a run seldom shows: a boot image that is not
// ORBF and one with a wrong hash, an image whose last block carries the first
// packet, refused writes, failed reads, checksums that do not verify either
// way, the kernel's result form, channels without a role, every filer
// request and the replies of write-close-open, a set-parameter command, console
// lines ended by LF, CR, CR LF or by their length, and packets cut into
// single bytes.
TEST_F(Wireshark, UnusualCapturesAreDissectedAsTheDecoderSeesThem) {
    const Bytes date = Normal(1, 4, 0);
    const Bytes message = Extended(1, 5, Text("a \"quoted\"\tline\x01"));
    const Bytes open = Extended(4, 1, Cat({{2}, Text("C:\\DATA\\A.RAW", true)}));
    const Bytes read = Extended(4, 5, {0x00, 0x02});
    const Bytes chain = Extended(4, 11, Cat({{1}, Text("C:\\DATA\\B.RAW", true)}));
    const Bytes seek = Extended(4, 7, {0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes tell = Normal(4, 8, 0);
    const Bytes badRequest = [] { Bytes p = Normal(6, 3, 0); p[3] ^= 1; return p; }();
    const Bytes answer = Extended(1, 0, Text("Fri Dec 25 00:00:00 2026\n", true), date.back());
    std::string longLine(170, 'z');

    CaptureBuilder odd;
    odd.Control(CodeReset).Write(Bytes{1, 2, 3, 4, 5}).Read(date).WriteRefused(answer).Write(Bytes(answer.begin(), answer.begin() + 4))
        .Write(Bytes(answer.begin() + 4, answer.end() - 1)).Write(Bytes(answer.end() - 1, answer.end()))
        .ReadFailed(21).Read(message).Write(Normal(1, 0, 0, message.back()))
        .Read(Normal(1, 4, 0)).Write({1, 4, 0, 5 + 1 + 0})  // the kernel result: seed + 1 + result
        .Read(badRequest).Write(Normal(6, 0, 0, badRequest.back()))
        .Read(Normal(0, 0, 0)).Read(Normal(0, 9, 1)).Read(Normal(119, 1, 2)).Write(Normal(119, 0, 0)).Write(Normal(0, 0, 0))
        .Control(0x9C402024, {}, 0).ReadFailed(55).Control(CodeRelease);

    CaptureBuilder rich;
    const Bytes image = Image("boot script\n", false);
    const Bytes command = Normal(2, 31, 0);
    rich.Control(CodeReset).Write(Cat({image, command}))  // the image ends inside the block
        .Read(Extended(2, 0, {0x80, 0x25, 0x00, 0x4B, 0x11}))
        .Write(Extended(2, 28, {0x34, 0x12, 'A', 'B', 0xFF, 0xFF, 0xFF, 0xFF}));
    rich.Read(Normal(2, 0, 0));
    // Filer requests with their replies, the reply seeded with the request's checksum.
    uint8_t seed = open.back();
    rich.Read(open).Write(Normal(4, 0, 0, seed));
    rich.Read(read).Write(Extended(4, 0, Bytes(100, 0x33), read.back()));
    rich.Read(chain);
    Bytes reply = Normal(4, 0, 0, chain.back());
    rich.Write(reply);
    Bytes reply2 = Normal(4, 0, 0, reply.back());
    rich.Write(reply2).Write(Normal(4, 250, 0, reply2.back()));
    rich.Read(seek).Write(Normal(4, 0, 0, seek.back()));
    rich.Read(tell).Write(Extended(4, 0, {0x10, 0, 0, 0}, tell.back()));
    rich.Read(Extended(4, 10, Text("C:\\NEW", true))).Write(Normal(4, 0, 0, 0));
    // Console lines: LF, CR LF, CR alone, one too long for a line; one byte at a time from the AI.
    std::string console = "one\ntwo\r\nthree\rfour\n" + longLine + "\n";
    for (char c : console) {
        Bytes p = Normal(3, static_cast<uint8_t>(c), 0);
        for (uint8_t b : p) rich.Read({b});
    }
    uint8_t consoleSeed = 0;
    for (char c : std::string("typed\r\n")) {
        Bytes p = Normal(3, static_cast<uint8_t>(c), 0, consoleSeed);
        consoleSeed = p.back();
        rich.Write(p);
    }
    // A second boot: the stream to the AI starts again, the channels forget.
    rich.Control(CodeReset).Write(Image("", true)).Read(Normal(4, 9, 0)).Write(Normal(4, 0, 0, 13));

    const std::pair<const char*, std::string> cases[] = {{"failures and strays", odd.bytes()}, {"every request", rich.bytes()}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string original = dir_ / "made.cap";
        const std::string capture = dir_ / "made.pcapng";
        WriteFile(original, bytes);
        ProgramOutcome convert = Run(ORBEX_DECODE, {"--pcapng", capture, original});
        ASSERT_EQ(convert.status, 0) << convert.both();
        Views decoded = Decoded(original);
        Views dissected = Dissected(capture);
        ExpectCapinfosAccepts(capture, decoded.records);
        ExpectSameView(decoded, dissected);
        EXPECT_FALSE(decoded.boots.empty());
    }
}
