// What the AI was told. A driver backend ("tap") between the library and the
// in-process simulated board that forwards every call and reads the link both
// ways, keeping the AI's own view: each file it opened, every block it wrote
// and was answered 0 for, at the position it reckons (0 after an open, moved
// by every block written or read, set by a seek or a tell), the kernel
// messages the host acknowledged, and the status of every answer. Tests
// compare the host's files and logs with it. Nothing here asks the host.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link_codec.h"
#include "orbex_sim.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace sweeps {

using orbexsim::HostPacket;

// Filer and kernel requests, by what the AI asked for.
enum class Request { Open, Temp, Close, Delete, Read, Write, Seek, Tell, Status, MakeDir, NextWrite, NextClose,
                     NextOpen, OtherFiler, CloseAll, Date, Message, OtherKernel };

inline const char* RequestName(Request r) {
    static const char* names[] = {"open", "temp", "close", "delete", "read", "write", "seek", "tell", "status",
                                  "mkdir", "next (write)", "next (close)", "next (open)", "filer", "closeall",
                                  "date", "message", "kernel"};
    return names[static_cast<int>(r)];
}

// One answer the AI received.
struct Outcome {
    Request request;
    int channel;
    int status;
    std::string name;  // the file or directory the request was about, when the AI knows it
};

struct AckedBlock {
    int64_t offset;
    std::string data;
};

// A file as the AI knows it, from the open that last created or emptied it.
struct FileView {
    std::vector<AckedBlock> blocks;  // acknowledged writes, in order
    bool writeFailed = false;        // some write was not answered 0
    bool deleted = false;            // a close-and-delete was asked for
    int unplaced = 0;                // acknowledged writes at a position the AI did not know
};

// A request still waiting for (some of) its answers: what it may have done
// on the host is not known to the AI.
struct Unanswered {
    int channel;
    int command;
    std::string file;   // the file open on the channel, as the AI knows it
    std::string named;  // the name an open or command 11 carries
    std::string data;   // the request's data (a write: its block)
};

struct TapCounters {
    uint64_t hostWritesTaken = 0;     // writes the board accepted
    uint64_t hostWritesRefused = 0;   // writes the board refused (its faults)
    uint64_t readsFailed = 0;         // reads the board failed
    uint64_t readsNotReady = 0;       // of those, with 21 (not ready)
    uint64_t requests = 0;            // kernel and filer requests sent, repeats included
    uint64_t answers = 0;             // answers the host sent to them
    uint64_t zeroHeaders = 0;
    uint64_t consoleFromHost = 0;
    uint64_t commandsFromHost = 0;
    uint64_t bytesFromBoard = 0;
    uint64_t bytesFromHost = 0;
    uint64_t messagesAcknowledged = 0;
    uint64_t bytesAcknowledged = 0;   // data of filer writes answered 0
    uint64_t failedAnswers = 0;       // answers with a status other than 0
};

class LinkTap {
public:
    static LinkTap& Instance() {
        static LinkTap* tap = new LinkTap;  // never destroyed: the receive thread may outlive main's locals
        return *tap;
    }

    // Registers the backend "tap" over the in-process board; OrbexSetDevice("tap") selects it.
    void Install() {
        orbexsim::RegisterSimBackend();
        plat::NystRegisterBackend("tap", &kOps);
    }

    // Called, with the tap's lock held, when the board has taken the host's
    // answer to a close: the host has closed the file and handles nothing
    // more until that write returns, so the file can be checked as it is.
    void OnFileClosed(std::function<void(const std::string& name, const FileView& view)> hook) {
        std::lock_guard<std::mutex> lock(m_);
        onClosed_ = std::move(hook);
    }

    std::map<std::string, FileView> Files() const {
        std::lock_guard<std::mutex> lock(m_);
        return files_;
    }
    std::vector<Outcome> Outcomes() const {
        std::lock_guard<std::mutex> lock(m_);
        return outcomes_;
    }
    // Disagreements between what the host answered and what it had been told
    // (data read back that differs from what was acknowledged, a tell that
    // differs from the AI's reckoning).
    std::vector<std::string> Problems() const {
        std::lock_guard<std::mutex> lock(m_);
        return problems_;
    }
    std::vector<Unanswered> UnansweredRequests() const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<Unanswered> list;
        for (const auto& [channel, request] : pending_) {
            auto view = channels_.find(channel);
            std::string file = view == channels_.end() ? std::string() : view->second.file;
            std::string named = request.data.size() > 1 ? request.data.substr(1) : std::string();
            list.push_back({channel, request.command, file, named.substr(0, named.find('\0')), request.data});
        }
        return list;
    }
    TapCounters Counters() const {
        std::lock_guard<std::mutex> lock(m_);
        return counters_;
    }
    // True while the host waits in a read: its receive thread has handled
    // everything it read before.
    bool HostReading() const { return readsWaiting_.load() > 0; }
    // With keep off (a long soak) only the counters and the files' current
    // contents are kept, not every answer and message.
    void KeepHistory(bool keep) {
        std::lock_guard<std::mutex> lock(m_);
        keepHistory_ = keep;
    }
    // Forgets everything, for a fresh run in the same process.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_);
        files_.clear();
        outcomes_.clear();
        problems_.clear();
        counters_ = {};
        ResetLinkLocked();
    }
    // What the acknowledged blocks say byte offset holds; nothing when no
    // acknowledged block covers it. The latest block wins.
    static std::optional<uint8_t> ExpectedByte(const FileView& view, int64_t offset) {
        for (auto b = view.blocks.rbegin(); b != view.blocks.rend(); ++b) {
            if (offset >= b->offset && offset < b->offset + static_cast<int64_t>(b->data.size())) {
                return static_cast<uint8_t>(b->data[static_cast<size_t>(offset - b->offset)]);
            }
        }
        return std::nullopt;
    }

private:
    struct ChannelView {
        bool open = false;
        std::string file;  // empty: a temporary file, whose name the AI is not told
        int mode = 0;
        std::optional<int64_t> position;
    };
    struct Pending {
        int command = -1;
        bool extended = false;
        std::string data;
        int answers = 0;  // answers taken so far
    };

    LinkTap() = default;

    struct ReadingScope {
        explicit ReadingScope(std::atomic<int>& count) : count_(count) { ++count_; }
        ~ReadingScope() { --count_; }
        std::atomic<int>& count_;
    };

    // ---- Backend ----
    static void* Open(const char* address, uint32_t* error) { return orbexsim::SimBackendOps().open(address, error); }
    static void Close(void* connection) { orbexsim::SimBackendOps().close(connection); }
    static int Read(void* connection, void* buffer, uint32_t count, uint32_t* error) {
        ReadingScope reading(Instance().readsWaiting_);
        int ok = orbexsim::SimBackendOps().read(connection, buffer, count, error);
        Instance().FromBoard(ok != 0, ok != 0 ? 0 : *error, static_cast<const uint8_t*>(buffer), count);
        return ok;
    }
    static int Control(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                       uint32_t outLength, uint32_t* returned, uint32_t* error) {
        LinkTap& tap = Instance();
        if (code == plat::NystCodeWrite) {
            // Forwarded and parsed under one lock, so that the bytes of writes
            // from two threads are parsed in the order the board took them.
            std::lock_guard<std::mutex> lock(tap.m_);
            int ok = orbexsim::SimBackendOps().control(connection, code, in, inLength, out, outLength, returned,
                                                      error);
            tap.FromHostLocked(ok != 0, static_cast<const uint8_t*>(in), inLength);
            return ok;
        }
        int ok = orbexsim::SimBackendOps().control(connection, code, in, inLength, out, outLength, returned, error);
        if (code == plat::NystCodeReset && ok != 0) {
            std::lock_guard<std::mutex> lock(tap.m_);
            tap.ResetLinkLocked();
        }
        return ok;
    }
    static constexpr plat::NystBackendOps kOps = {&Open, &Close, &Read, &Control};

    // ---- Board to host ----
    void FromBoard(bool ok, uint32_t error, const uint8_t* bytes, uint32_t count) {
        std::lock_guard<std::mutex> lock(m_);
        if (!ok) {
            ++counters_.readsFailed;
            if (error == plat::NystErrorNotReady) ++counters_.readsNotReady;
            return;
        }
        counters_.bytesFromBoard += count;
        std::vector<HostPacket> packets;
        fromBoard_.Feed(bytes, count, packets);
        for (const HostPacket& p : packets) BoardPacketLocked(p);
    }

    void BoardPacketLocked(const HostPacket& p) {
        int channel = p.channel();
        if (!p.extended && channel == 0 && p.command() == 0 && p.parameter() == 0 && p.checksum == 0) {
            ++counters_.zeroHeaders;
            return;
        }
        if (channel == orbexsim::kKernelChannel ||
            (channel >= orbexsim::kFirstFilerChannel && channel <= orbexsim::kLastChannel)) {
            ++counters_.requests;
            Pending request;
            request.command = p.command();
            request.extended = p.extended;
            if (p.extended) {
                request.data.assign(p.data.begin(), p.data.end());
            } else {
                request.data.assign(1, static_cast<char>(p.parameter()));
            }
            pending_[channel] = request;
        }
    }

    // ---- Host to board ----
    void FromHostLocked(bool taken, const uint8_t* bytes, uint32_t count) {
        if (!taken) {
            ++counters_.hostWritesRefused;
            return;
        }
        ++counters_.hostWritesTaken;
        counters_.bytesFromHost += count;
        size_t used = booted_ ? 0 : ImageBytes(bytes, count);
        std::vector<HostPacket> packets;
        fromHost_.Feed(bytes + used, count - used, packets);
        for (const HostPacket& p : packets) HostPacketLocked(p);
    }

    // While the board waits for its boot image every byte is image: the
    // 16-byte header says how long the script after it is.
    size_t ImageBytes(const uint8_t* bytes, size_t count) {
        size_t used = 0;
        while (used < count && !booted_) {
            if (headerFill_ < orbexsim::kImageHeaderSize) {
                imageHeader_[headerFill_++] = bytes[used++];
                if (headerFill_ == orbexsim::kImageHeaderSize) {
                    imageExpected_ = static_cast<uint64_t>(imageHeader_[8]) | imageHeader_[9] << 8 |
                                     imageHeader_[10] << 16 | static_cast<uint64_t>(imageHeader_[11]) << 24;
                    if (imageExpected_ == 0) booted_ = true;
                }
                continue;
            }
            size_t take = std::min<uint64_t>(imageExpected_, count - used);
            imageExpected_ -= take;
            used += take;
            if (imageExpected_ == 0) booted_ = true;
        }
        return used;
    }

    void HostPacketLocked(const HostPacket& p) {
        int channel = p.channel();
        if (channel == orbexsim::kCommandChannel) {
            ++counters_.commandsFromHost;
            return;
        }
        if (channel == orbexsim::kConsoleChannel) {
            ++counters_.consoleFromHost;
            return;
        }
        auto found = pending_.find(channel);
        if (found == pending_.end()) return;  // the board itself reports a stray answer
        ++counters_.answers;
        Pending& request = found->second;
        int index = request.answers++;
        if (channel == orbexsim::kKernelChannel) {
            KernelAnswerLocked(request, p);
        } else {
            FilerAnswerLocked(channel, request, index, p);
        }
        int wanted = request.command == 11 && channel != orbexsim::kKernelChannel ? 3 : 1;
        if (request.answers >= wanted) pending_.erase(found);
    }

    void KernelAnswerLocked(const Pending& request, const HostPacket& p) {
        int status = p.command();
        switch (request.command) {
            case 1:
                Record({Request::CloseAll, 1, status, ""});
                for (auto& [channel, view] : channels_) view = ChannelView{};
                break;
            case 4: Record({Request::Date, 1, status, ""}); break;
            case 5: {
                std::string text = request.extended ? request.data : std::string();
                text = text.substr(0, text.find('\0'));
                Record({Request::Message, 1, status, text});
                if (status == 0 && request.extended) ++counters_.messagesAcknowledged;
                break;
            }
            default: Record({Request::OtherKernel, 1, status, ""}); break;
        }
    }

    void Record(const Outcome& outcome) {
        if (outcome.status != 0) ++counters_.failedAnswers;
        if (keepHistory_) outcomes_.push_back(outcome);
    }

    FileView* Tracked(const ChannelView& view) {
        if (!view.open || view.file.empty()) return nullptr;
        return &files_[view.file];
    }

    void OpenedLocked(ChannelView& view, const std::string& name, int mode, int status) {
        view = ChannelView{};
        if (status != 0) return;
        view.open = true;
        view.file = name;
        view.mode = mode;
        view.position = 0;
        if (!name.empty() && (mode & 2) != 0) files_[name] = FileView{};  // created or emptied
    }

    void ClosedLocked(ChannelView& view, bool deleting) {
        FileView* file = Tracked(view);
        if (file != nullptr) {
            if (deleting) file->deleted = true;
            if (onClosed_) onClosed_(view.file, *file);
        }
        view = ChannelView{};
    }

    void WrittenLocked(ChannelView& view, const std::string& data, int status) {
        FileView* file = Tracked(view);
        if (status != 0) {
            if (file != nullptr) file->writeFailed = true;
            view.position.reset();
            return;
        }
        if (file != nullptr) {
            if (view.position) {
                file->blocks.push_back({*view.position, data});
            } else {
                ++file->unplaced;
            }
        }
        if (view.position) *view.position += static_cast<int64_t>(data.size());
        counters_.bytesAcknowledged += data.size();
    }

    void ReadBackLocked(int channel, ChannelView& view, const HostPacket& p) {
        FileView* file = Tracked(view);
        if (p.command() != 0) {
            view.position.reset();
            return;
        }
        if ((view.mode & 1) == 0) {  // a line read consumes an unknown number of bytes
            view.position.reset();
            return;
        }
        if (!view.position) return;
        if (file != nullptr) {
            for (size_t i = 0; i < p.data.size(); ++i) {
                int64_t offset = *view.position + static_cast<int64_t>(i);
                std::optional<uint8_t> want = ExpectedByte(*file, offset);
                if (want && *want != p.data[i]) {
                    problems_.push_back("channel " + std::to_string(channel) + ": " + view.file + " read back " +
                                        std::to_string(p.data[i]) + " at offset " + std::to_string(offset) +
                                        " where an acknowledged block put " + std::to_string(*want));
                    break;
                }
            }
        }
        *view.position += static_cast<int64_t>(p.data.size());
    }

    static int32_t Le32(const std::string& d) {
        if (d.size() < 4) return 0;
        uint32_t v = static_cast<uint8_t>(d[0]) | static_cast<uint8_t>(d[1]) << 8 |
                     static_cast<uint8_t>(d[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d[3])) << 24;
        return static_cast<int32_t>(v);
    }

    void FilerAnswerLocked(int channel, const Pending& request, int index, const HostPacket& p) {
        ChannelView& view = channels_[channel];
        int status = p.command();
        const std::string& data = request.data;
        std::string named = data.size() > 1 ? data.substr(1) : std::string();
        named = named.substr(0, named.find('\0'));
        int mode = data.empty() ? 0 : static_cast<signed char>(data[0]);
        switch (request.command) {
            case 1:
                Record({Request::Open, channel, status, named});
                OpenedLocked(view, named, mode, status);
                break;
            case 2:
                Record({Request::Temp, channel, status, ""});
                OpenedLocked(view, "", mode, status);
                break;
            case 3:
            case 4:
                Record({request.command == 3 ? Request::Close : Request::Delete, channel, status, view.file});
                ClosedLocked(view, request.command == 4);
                break;
            case 5:
                Record({Request::Read, channel, status, view.file});
                ReadBackLocked(channel, view, p);
                break;
            case 6:
                Record({Request::Write, channel, status, view.file});
                WrittenLocked(view, data, status);
                break;
            case 7: {
                Record({Request::Seek, channel, status, view.file});
                int32_t offset = Le32(data);
                if (status != 0 || offset == -1) {
                    view.position.reset();
                } else if (offset != -2) {
                    view.position = offset;
                }
                break;
            }
            case 8: {
                Record({Request::Tell, channel, status, view.file});
                std::string told(p.data.begin(), p.data.end());
                int32_t value = Le32(told);
                if (status != 0 || told.size() != 4 || value < 0) break;
                if (view.position && *view.position != value) {
                    problems_.push_back("channel " + std::to_string(channel) + ": tell says " + std::to_string(value) +
                                        ", the AI reckons " + std::to_string(*view.position));
                }
                view.position = value;
                break;
            }
            case 9: Record({Request::Status, channel, status, view.file}); break;
            case 10: {
                std::string name = data.substr(0, data.find('\0'));
                Record({Request::MakeDir, channel, status, name});
                break;
            }
            case 11:
                if (index == 0) {
                    Record({Request::NextWrite, channel, status, view.file});
                    WrittenLocked(view, data, status);
                } else if (index == 1) {
                    Record({Request::NextClose, channel, status, view.file});
                    ClosedLocked(view, false);
                } else {
                    Record({Request::NextOpen, channel, status, named});
                    OpenedLocked(view, named, mode, status);
                }
                break;
            default: Record({Request::OtherFiler, channel, status, ""}); break;
        }
    }

    void ResetLinkLocked() {
        fromBoard_.Reset();
        fromHost_.Reset();
        pending_.clear();
        channels_.clear();  // the firmware starts again and knows no file
        booted_ = false;
        headerFill_ = 0;
        imageExpected_ = 0;
    }

    mutable std::mutex m_;
    std::atomic<int> readsWaiting_{0};
    std::function<void(const std::string&, const FileView&)> onClosed_;
    orbexsim::PacketAssembler fromBoard_, fromHost_;
    std::map<int, Pending> pending_;
    std::map<int, ChannelView> channels_;
    std::map<std::string, FileView> files_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> problems_;
    TapCounters counters_;
    bool keepHistory_ = true;
    // The boot image.
    bool booted_ = false;
    size_t headerFill_ = 0;
    uint64_t imageExpected_ = 0;
    uint8_t imageHeader_[orbexsim::kImageHeaderSize] = {};
};

}  // namespace sweeps
