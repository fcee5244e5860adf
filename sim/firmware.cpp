// The firmware of the simulated board: runs a parsed script on the board's own
// thread. Each request goes out whole, then the firmware waits for the host's
// answers on that channel and checks their form, their checksums (seeded with
// the request's checksum, chained from one answer to the next), their status
// and their data. One request is outstanding at a time, as on the AI.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "board_impl.h"

namespace orbexsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFilerOpen = 1, kFilerTemp = 2, kFilerClose = 3, kFilerDelete = 4, kFilerRead = 5,
              kFilerWrite = 6, kFilerSeek = 7, kFilerTell = 8, kFilerStatus = 9, kFilerMakeDir = 10,
              kFilerNext = 11;
constexpr int kKernelCloseAll = 1, kKernelDate = 4, kKernelMessage = 5;

// A request whose data is empty goes as a normal packet: an extended packet
// of length 0 cannot carry a checksum the host would verify.
Bytes Request(int channel, int command, std::string_view data, int parameter = 0) {
    // The parameter goes out only here, with a normal packet. With data present it is dropped,
    // since the extended packet is built from channel, command and data alone.
    if (data.empty()) return NormalPacket(channel, command, parameter);
    return ExtendedPacket(channel, command, data);
}

// Low byte first: 512 becomes 00 02. Bits above the sixteenth are lost, so the value has to fit
// into 16 bits.
std::string Le16(int value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// Keeps the low 32 bits, so a negative value goes out in two's complement: -1 becomes FF FF FF FF.
// GetLe32 turns it back into the same signed number.
std::string Le32(int64_t value) {
    auto v = static_cast<uint32_t>(value);
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
            static_cast<char>((v >> 24) & 0xFF)};
}

int32_t GetLe32(const Bytes& data) {
    // Needs four bytes; Tell checks the size before it calls. The top byte is cast before the
    // shift because it could otherwise reach the sign bit of an int.
    uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    return static_cast<int32_t>(v);
}

// The most bytes one PatternData view holds.
constexpr size_t kPatternBlock = 32767;

// The reproducible data: byte i is PatternByte(seed, position + i). The
// pattern repeats every 251 bytes, so a block is one copy out of a table
// that holds a block's worth of it from every starting point.
std::string_view PatternData(int seed, int64_t position, int size) {
    // Never destroyed: a firmware may still run while the process exits.
    static const std::string* table = [] {
        // 251 + 32767 bytes: from the last starting point, 250, a whole block still fits. It is
        // filled once, on first use, and then only read, so the views handed out stay valid.
        auto* t = new std::string(251 + kPatternBlock, '\0');
        for (size_t i = 0; i < t->size(); ++i) (*t)[i] = static_cast<char>(PatternByte(0, i));
        return t;
    }();
    // Seed and position count only through their sum modulo 251. Seed 3 at position 500 gives 503
    // % 251 = 1, so the view starts at the table's byte 1. The size must not exceed kPatternBlock.
    size_t start = static_cast<size_t>((static_cast<uint64_t>(seed) + static_cast<uint64_t>(position)) % 251);
    return std::string_view(*table).substr(start, static_cast<size_t>(size));
}

// "Wed Jun 30 21:49:08 1993\n\0", as the C library's ctime writes it.
bool IsDateText(const Bytes& d) {
    // The size is checked first because the tests below read fixed offsets up to 25. Only the form
    // is checked, not whether the date exists: a day "39" passes, and a one-digit day has a space
    // in front.
    if (d.size() != 26 || d[24] != '\n' || d[25] != 0) return false;
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto is = [&](size_t at, const char* word) { return std::memcmp(&d[at], word, 3) == 0; };
    auto digit = [&](size_t at) { return d[at] >= '0' && d[at] <= '9'; };
    bool day = std::any_of(std::begin(days), std::end(days), [&](const char* w) { return is(0, w); });
    bool month = std::any_of(std::begin(months), std::end(months), [&](const char* w) { return is(4, w); });
    return day && month && d[3] == ' ' && d[7] == ' ' && (d[8] == ' ' || digit(8)) && digit(9) && d[10] == ' ' &&
           digit(11) && digit(12) && d[13] == ':' && digit(14) && digit(15) && d[16] == ':' && digit(17) &&
           digit(18) && d[19] == ' ' && digit(20) && digit(21) && digit(22) && digit(23);
}

const char* OpName(Op op) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when Op grows. The three waits share the one word "wait".
    switch (op) {
        case Op::CloseAll: return "closeall";
        case Op::Date: return "date";
        case Op::Message: return "message";
        case Op::Kernel: return "kernel";
        case Op::Open: return "open";
        case Op::Temp: return "temp";
        case Op::Close: return "close";
        case Op::Delete: return "delete";
        case Op::Write: return "write";
        case Op::Read: return "read";
        case Op::ReadLine: return "readline";
        case Op::Seek: return "seek";
        case Op::Tell: return "tell";
        case Op::Status: return "status";
        case Op::MakeDir: return "mkdir";
        case Op::Next: return "next";
        case Op::Filer: return "filer";
        case Op::Console: return "console";
        case Op::Monitor: return "monitor";
        case Op::WaitCommand:
        case Op::WaitConsole:
        case Op::WaitTime: return "wait";
        case Op::Repeat: return "repeat";
        case Op::Timeout: return "timeout";
        case Op::Log: return "log";
        case Op::Fault: return "fault";
    }
    return "?";
}

// What an answer must look like.
enum class Form { Normal, Extended, Either };

// One run of a program. The statement methods return false only when the run has to end, after a
// reset or after giving up; a wrong answer from the host is recorded as a mismatch and the script
// goes on. The epoch ties the run to the board: once Alive(epoch_) is false the board no longer
// belongs to it. Whoever takes the board's lock therefore tests Alive before changing anything,
// and again after each wait.
class Firmware {
public:
    Firmware(Board::Impl& board, std::shared_ptr<const Program> program, uint64_t epoch)
        : b_(board), program_(std::move(program)), epoch_(epoch) {
        // The board's time-out is only the starting value; a timeout statement replaces it for the
        // statements after it in this run.
        Board::Impl::Lock lock(b_);
        timeout_ = b_.replyTimeout;
    }

    void Run() {
        bool completed = Execute(program_->statements);
        Board::Impl::Lock lock(b_);
        // After a reset the board's state is no longer this run's to set, so it leaves without a
        // note. A run that gave up has already set Stopped, hence Finished is set only on
        // completion.
        if (!b_.Alive(epoch_)) return;
        if (completed) {
            b_.state = BoardState::Finished;
            b_.Note("the firmware has finished");
        }
        b_.WakeWatchers();
    }

private:
    // Runs statements; false once the firmware has to stop (reset, or it gave up).
    bool Execute(const std::vector<Statement>& statements) {
        for (const Statement& s : statements) {
            if (!Do(s)) return false;
        }
        return true;
    }

    // Maps each statement to the method that carries it out. Requests with one plain status answer
    // go through Simple, the free-form ones through Raw; the others need their own checks or keep
    // track of the file position.
    bool Do(const Statement& s) {
        switch (s.op) {
            case Op::CloseAll: return Simple(s, kKernelChannel, NormalPacket(kKernelChannel, kKernelCloseAll, 0));
            case Op::Date: return Date(s);
            case Op::Message:
                return Simple(s, kKernelChannel, Request(kKernelChannel, kKernelMessage, s.text),
                              " " + Printable(s.text));
            case Op::Kernel: return Raw(s, kKernelChannel, 1);
            case Op::Open: return Open(s);
            case Op::Temp: return Temp(s);
            case Op::Close: return Closed(s, kFilerClose);
            case Op::Delete: return Closed(s, kFilerDelete);
            case Op::Write: return Write(s);
            case Op::Read: return Read(s);
            case Op::ReadLine: return ReadLine(s);
            case Op::Seek: return Seek(s);
            case Op::Tell: return Tell(s);
            case Op::Status: return Simple(s, s.channel, NormalPacket(s.channel, kFilerStatus, 0));
            case Op::MakeDir:
                return Simple(s, s.channel, Request(s.channel, kFilerMakeDir, s.text), " " + Printable(s.text));
            case Op::Next: return Next(s);
            case Op::Filer: return Raw(s, s.channel, s.answers);
            case Op::Console: return ConsoleOut(s.text);
            case Op::Monitor: return Monitor(s);
            case Op::WaitCommand: return WaitCommand(s);
            case Op::WaitConsole: return WaitConsole(s);
            case Op::WaitTime: return WaitTime(s);
            case Op::Repeat:
                // A body that has to stop ends the whole script, not just this round. Bodies may
                // hold further repeats, which recurse through Execute; a count of 0 runs nothing.
                for (int64_t i = 0; i < s.count; ++i) {
                    if (!Execute(s.body)) return false;
                }
                return true;
            case Op::Timeout:
                // Zero means no limit at all: Deadline then returns no time point, and the waits
                // that use it end only by success or a reset.
                timeout_ = std::chrono::seconds(s.value);
                return true;
            case Op::Log: return Say(s.text);
            case Op::Fault: return Fault(s);
        }
        return true;
    }

    // ---- Talking to the board ----

    std::string Where(const Statement& s) const {
        std::string where = "line " + std::to_string(s.line) + " " + OpName(s.op);
        if (s.channel != 0) where += " on channel " + std::to_string(s.channel);
        return where;
    }

    // Takes the board's lock itself, so code that already holds it calls b_.Note instead.
    // Statements return its result as their own, which is how a reset during their last step stops
    // the script.
    bool Say(const std::string& line) {
        Board::Impl::Lock lock(b_);
        if (!b_.Alive(epoch_)) return false;
        b_.Note(line);
        return true;
    }

    void Mismatch(const std::string& line) {
        Board::Impl::Lock lock(b_);
        if (b_.Alive(epoch_)) b_.Mismatch(line);
    }

    // Records why the firmware gives up and stops it. Called with m held.
    bool GiveUpLocked(const std::string& why) {
        // With no channel awaited and the follow-ups dropped, nothing of the abandoned request is
        // left to go out. Returning false lets callers write the failure as a single return
        // statement.
        b_.awaitChannel = -1;
        b_.followUps = {};
        b_.Mismatch(why);
        b_.state = BoardState::Stopped;
        b_.Note("the firmware has stopped");
        return false;
    }

    // Counts from the moment of the call. Each answer is waited for with a fresh deadline, so a
    // request with three answers may take up to three time-outs.
    std::optional<Clock::time_point> Deadline() const {
        if (timeout_.count() == 0) return std::nullopt;
        return Clock::now() + timeout_;
    }

    // Waits with m held until ready() or the deadline; false on a reset (alive
    // set to false) or at the deadline. The host's answer to a request often
    // comes within moments: the wait spins for a few microseconds first.
    template <typename Ready>
    bool WaitLocked(Board::Impl::Lock& lock, std::optional<Clock::time_point> deadline, bool& alive, Ready ready) {
        // A reset also satisfies the condition, or a firmware waiting without a deadline would
        // never notice it. ready is evaluated again below, so it must give the same result when
        // called repeatedly; something that arrives right at the deadline still counts.
        lock.Wait(Board::Impl::kFirmwareWaiters, deadline, true, [&] { return !b_.Alive(epoch_) || ready(); });
        alive = b_.Alive(epoch_);
        return alive && ready();
    }

    // Sends a request on channel and collects count answers (none: listens for
    // a moment, and any answer is a mismatch). False when the firmware stops.
    bool Exchange(const Statement& s, int channel, Bytes request, int count, std::vector<HostPacket>& out) {
        out.clear();
        Board::Impl::Lock lock(b_);
        if (!b_.Alive(epoch_)) return false;
        // Set, and old answers thrown away, before the request goes out, all under one lock: the
        // answer may come at once, and a leftover must not be taken for it.
        b_.awaitChannel = channel;
        b_.answers.clear();
        // This copy of the checksum is not used further: callers take theirs from request.back()
        // before they move the request in here.
        uint8_t seed = 0;
        if (!SendLocked(s, lock, channel, std::move(request), seed)) return false;
        bool alive = true;
        if (count == 0) {
            // Here running into the deadline is the good outcome, so the result is ignored and
            // only a reset, seen through alive, ends the statement.
            WaitLocked(lock, Clock::now() + b_.corruptQuiet, alive, [&] { return !b_.answers.empty(); });
            if (!alive) return false;
            if (!b_.answers.empty()) b_.Mismatch(Where(s) + ": the host answered a request it should not answer");
            b_.answers.clear();
            b_.awaitChannel = -1;
            return true;
        }
        while (static_cast<int>(out.size()) < count) {
            if (!TakeAnswerLocked(s, lock, out)) return false;
        }
        b_.awaitChannel = -1;
        return true;
    }

    // Waits for the next answer and moves it to out; false when the firmware
    // stops (a reset, or no answer within the time-out).
    bool TakeAnswerLocked(const Statement& s, Board::Impl::Lock& lock, std::vector<HostPacket>& out) {
        bool alive = true;
        if (!WaitLocked(lock, Deadline(), alive, [&] { return !b_.answers.empty(); })) {
            if (!alive) return false;
            // The seconds are cut to five characters: 2500 ms reads "2.500" and 10000 ms reads
            // "10.00".
            return GiveUpLocked(Where(s) + ": no answer from the host within " +
                                std::to_string(timeout_.count() / 1000.0).substr(0, 5) + " s; the firmware gives up");
        }
        out.push_back(std::move(b_.answers.front()));
        b_.answers.pop_front();
        return true;
    }

    // Sends request, first with a wrong checksum when that fault is due (the
    // host must stay quiet, and the request then goes out again); seed gets
    // the request's checksum. False when the firmware stops.
    bool SendLocked(const Statement& s, Board::Impl::Lock& lock, int channel, Bytes request, uint8_t& seed) {
        bool alive = true;
        if (b_.corruptNext) {
            // Cleared before sending, so the fault hits one request only. The request itself stays
            // intact in its own variable; the damaged one is a copy.
            b_.corruptNext = false;
            Bytes bad = request;
            // The last byte of a packet is its checksum. Adding 0x11 modulo 256 gives a different
            // value whatever it was: F8 becomes 09.
            bad.back() = static_cast<uint8_t>(bad.back() + 0x11);
            b_.Note("fault: " + Where(s) + ": the request goes out with checksum " + Hex(bad.back()) +
                    " instead of " + Hex(request.back()));
            b_.Emit(std::move(bad), channel);
            WaitLocked(lock, Clock::now() + b_.corruptQuiet, alive, [&] { return !b_.answers.empty(); });
            if (!alive) return false;
            if (!b_.answers.empty()) {
                b_.Mismatch(Where(s) + ": the host answered a request whose checksum was wrong");
                // A wrongly given answer is thrown away, or it would be taken for the answer to
                // the good request that follows.
                b_.answers.clear();
            }
            b_.Note(Where(s) + ": the request goes out again");
        }
        seed = request.back();
        b_.Emit(std::move(request), channel);
        return true;
    }

    // Checks one answer's form and checksum; seed moves on to the answer's
    // checksum, which seeds the next answer of the same request. False when
    // the form is wrong (the answer's content is then not examined further).
    bool CheckAnswer(const Statement& s, const HostPacket& answer, Form form, uint8_t& seed, const char* what) {
        // A wrong form makes the result false, while a wrong checksum or byte 2 is only recorded:
        // the content is then still worth checking.
        auto where = [&] { return Where(s) + ": " + what; };  // built only for a mismatch
        bool ok = true;
        if (form == Form::Normal && answer.extended) {
            Mismatch(where() + " is an extended packet of " + std::to_string(answer.data.size()) +
                     " bytes, expected a normal packet");
            ok = false;
        } else if (form == Form::Extended && !answer.extended) {
            Mismatch(where() + " is a normal packet, expected an extended packet");
            ok = false;
        }
        uint8_t want = PacketSum(answer, seed);
        if (answer.checksum != want) {
            Mismatch(where() + ": checksum " + Hex(answer.checksum) + ", expected " + Hex(want) + " (seeded with " +
                     Hex(seed) + ")");
        }
        if (ok && !answer.extended && answer.parameter() != 0) {
            Mismatch(where() + ": byte 2 is " + std::to_string(answer.parameter()) + ", expected 0");
        }
        // The chain goes on from the checksum received, not from the one expected. One wrong
        // checksum is so reported once and does not spoil the check of the next answer, if the
        // host chained from what it sent.
        seed = answer.checksum;
        return ok;
    }

    bool CheckStatus(const Statement& s, const HostPacket& answer, int expected, const char* what) {
        if (answer.command() == expected) return true;
        Mismatch(Where(s) + ": " + what + " status " + std::to_string(answer.command()) + ", expected " +
                 std::to_string(expected));
        return false;
    }

    // Statuses the script does not list are expected to be 0: with a list of one entry and three
    // answers, the second and third must be 0.
    int Expected(const Statement& s, size_t i) const { return i < s.expect.size() ? s.expect[i] : 0; }

    // A request answered by one normal packet with a status.
    bool Simple(const Statement& s, int channel, Bytes request, const std::string& detail = "") {
        std::vector<HostPacket> answers;
        // Taken before the request is moved into Exchange; it seeds the check of the first answer.
        uint8_t seed = request.back();
        if (!Exchange(s, channel, std::move(request), 1, answers)) return false;
        if (CheckAnswer(s, answers[0], Form::Normal, seed, "the answer")) {
            CheckStatus(s, answers[0], Expected(s, 0), "answer");
        }
        // The status is logged whatever the checks found, so the log shows the host's real answer
        // next to any mismatch. answers[0] exists, since Exchange succeeds only with the full
        // number.
        return Say(Where(s) + detail + ": " + std::to_string(answers[0].command()));
    }

    // Sends a command by number. The statement's count holds the command, not a repetition, and
    // mode is the parameter of a normal packet; with data, mode is not sent. Several answers are
    // checked in a chain, each seeded by the checksum before it.
    bool Raw(const Statement& s, int channel, int count) {
        Bytes request = s.hasData ? Request(channel, static_cast<int>(s.count), s.data)
                                  : NormalPacket(channel, static_cast<int>(s.count), s.mode);
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, channel, std::move(request), count, answers)) return false;
        std::string statuses;
        for (size_t i = 0; i < answers.size(); ++i) {
            // The result can be ignored because Form::Either accepts both forms; the status is
            // checked in any case.
            CheckAnswer(s, answers[i], Form::Either, seed, "an answer");
            CheckStatus(s, answers[i], Expected(s, i), "answer");
            statuses += " " + std::to_string(answers[i].command());
        }
        return Say(Where(s) + " command " + std::to_string(s.count) + ":" + (statuses.empty() ? " none" : statuses));
    }

    bool Date(const Statement& s) {
        Bytes request = NormalPacket(kKernelChannel, kKernelDate, 0);
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, kKernelChannel, std::move(request), 1, answers)) return false;
        const HostPacket& a = answers[0];
        // Each test runs only if the one before it passed, so the text is not examined in an
        // answer of the wrong form or with an unexpected status.
        if (CheckAnswer(s, a, Form::Extended, seed, "the date answer") && CheckStatus(s, a, Expected(s, 0), "date")) {
            if (!IsDateText(a.data)) {
                Mismatch(Where(s) + ": the date answer " +
                         Printable(std::string(a.data.begin(), a.data.end())) +
                         " is not 26 bytes of ctime text, newline and zero");
            }
        }
        std::string text(a.data.begin(), a.data.end());
        // Leaves the newline and the zero byte out of the log. A shorter, wrong text is logged as
        // it came.
        if (text.size() >= 24) text.resize(24);
        return Say(Where(s) + ": " + text);
    }

    // ---- Filer ----

    std::optional<int64_t>& Position(int channel) { return positions_[channel]; }

    bool Open(const Statement& s) {
        // The mode is the first data byte and the name follows. The data is thus never empty, even
        // for an empty name, and can go out as an extended packet directly.
        std::string data(1, static_cast<char>(s.mode));
        data += s.text;
        // Forgotten before the request goes out, so a refused open leaves the position unknown.
        // Only status 0 sets it to the start of the file, whatever status the script expected.
        Position(s.channel).reset();
        std::vector<HostPacket> answers;
        Bytes request = ExtendedPacket(s.channel, kFilerOpen, data);
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
        if (CheckAnswer(s, answers[0], Form::Normal, seed, "the answer")) {
            CheckStatus(s, answers[0], Expected(s, 0), "answer");
        }
        if (answers[0].command() == 0) Position(s.channel) = 0;
        return Say(Where(s) + " " + Printable(s.text) + " mode " + std::to_string(s.mode) + ": " +
                   std::to_string(answers[0].command()));
    }

    bool Temp(const Statement& s) {
        Position(s.channel).reset();
        // Works like Open, but there is no name to send, so the mode fits into the parameter of a
        // normal packet.
        Bytes request = NormalPacket(s.channel, kFilerTemp, s.mode);
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
        if (CheckAnswer(s, answers[0], Form::Normal, seed, "the answer")) {
            CheckStatus(s, answers[0], Expected(s, 0), "answer");
        }
        if (answers[0].command() == 0) Position(s.channel) = 0;
        return Say(Where(s) + " mode " + std::to_string(s.mode) + ": " + std::to_string(answers[0].command()));
    }

    bool Closed(const Statement& s, int command) {
        // The position is forgotten even if the host then refuses the close or delete; from here
        // on it is unknown until an open, a seek or a tell sets it.
        Position(s.channel).reset();
        return Simple(s, s.channel, NormalPacket(s.channel, command, 0));
    }

    // The firmware's side of the write requests built ahead (Board::Impl::FollowUps).
    struct WriteAhead {
        // Kept in step with the requests handed to the board. Once such a request is sent the
        // firmware no longer has it, yet it needs the checksum to verify the answer.
        std::deque<uint8_t> sums;  // the checksums of the requests built ahead, in order
        int64_t next = 0;          // the block to build next
    };
    // Limits how far the building runs ahead: while block 0 is outstanding, blocks 1 to 4 may be
    // prepared.
    static constexpr int64_t kBlocksAhead = 4;

    bool Write(const Statement& s) {
        // A reference into a std::map stays valid while other channels are added, so it can be
        // held over the whole loop. Updating it advances the tracked position of the channel
        // itself.
        std::optional<int64_t>& position = Position(s.channel);
        int64_t written = 0;
        // Literal data is written as one block; a pattern is written in count blocks of size
        // bytes.
        int64_t blocks = s.hasData ? 1 : s.count;
        int lastStatus = 0;
        // Where every answer is to carry status 0, the blocks after the one
        // outstanding are built ahead (each of the pattern from where the one
        // before it ends), to go out from the host's thread.
        bool ahead = !s.hasData && Expected(s, 0) == 0 && static_cast<size_t>(s.size) <= kPatternBlock;
        WriteAhead chain;
        std::vector<HostPacket> answers;
        for (int64_t block = 0; block < blocks; ++block) {
            // Where the position is not known the pattern starts again from 0.
            std::string_view data = s.hasData ? std::string_view(s.data)
                                              : PatternData(*s.pattern, position.value_or(0), s.size);
            uint8_t seed = 0;
            // Passing 0 as the limit turns building ahead off, since no block number is below it;
            // each request is then built and sent when its turn comes.
            if (!WriteExchange(s, block, ahead ? blocks : 0, data, position, chain, seed, answers)) return false;
            const HostPacket& a = answers[0];
            lastStatus = a.command();
            bool formed = CheckAnswer(s, a, Form::Normal, seed, "the answer");
            // Advanced only after the exchange, because WriteExchange reckons the later blocks
            // from the start of the current one. Three blocks of 512 from position 1024 start at
            // 1024, 1536 and 2048.
            if (a.command() == 0 && position) *position += static_cast<int64_t>(data.size());
            if (a.command() == 0) written += static_cast<int64_t>(data.size());
            // An unexpected status ends the write. A non-zero status the script expects does not:
            // the next block is tried, with position and total unchanged.
            if (formed && a.command() != Expected(s, 0)) {
                CheckStatus(s, a, Expected(s, 0), ("block " + std::to_string(block + 1)).c_str());
                break;
            }
        }
        {
            Board::Impl::Lock lock(b_);
            if (b_.Alive(epoch_)) b_.followUps = {};  // what a break left unsent
        }
        return Say(Where(s) + ": " + std::to_string(written) + " bytes in " + std::to_string(blocks) +
                   " blocks: " + std::to_string(lastStatus));
    }

    // One block's exchange of a write: its request goes out, unless the
    // host's thread sent it already as a follow-up; the blocks up to
    // kBlocksAhead after it and before aheadTo are built ahead; then its answer
    // is taken into answers, and seed is set to the request's checksum.
    bool WriteExchange(const Statement& s, int64_t block, int64_t aheadTo, std::string_view data,
                       std::optional<int64_t> position, WriteAhead& chain, uint8_t& seed,
                       std::vector<HostPacket>& answers) {
        answers.clear();
        Board::Impl::Lock lock(b_);
        if (!b_.Alive(epoch_)) return false;
        // The host's thread has already sent this block's request. The answers are not cleared on
        // this path, because the answer to it may be waiting there already.
        if (b_.followUps.sent > 0) {
            --b_.followUps.sent;
            seed = chain.sums.front();
            chain.sums.pop_front();
        } else {
            // No follow-up went out, so whatever was built is dropped and this block is sent from
            // here. The checksums are dropped with the requests, and building starts again at the
            // block after this one.
            b_.followUps = {};
            chain = WriteAhead{{}, block + 1};
            b_.awaitChannel = s.channel;
            b_.answers.clear();
            if (!SendLocked(s, lock, s.channel, Request(s.channel, kFilerWrite, data), seed)) return false;
        }
        // Once the request outstanding is answered without a follow-up, none
        // of the blocks ahead can go out.
        while (chain.next < aheadTo && chain.next - block <= kBlocksAhead && !b_.outstandingAnswered) {
            // position is still the start of the current block. With block 2 at 2048 and blocks of
            // 512, block 4 starts at 2048 + 2 * 512 = 3072. Without a known position it is 0 for
            // each block, as in Write.
            int64_t from = position ? *position + (chain.next - block) * static_cast<int64_t>(data.size()) : 0;
            lock.unlock();  // the host reads meanwhile
            Bytes next = Request(s.channel, kFilerWrite, PatternData(*s.pattern, from, s.size));
            lock.lock();
            // The board may have been reset while the lock was released; the request must then not
            // be queued for whatever runs next.
            if (!b_.Alive(epoch_)) return false;
            // Read before the request is moved away in the next line.
            chain.sums.push_back(next.back());
            b_.followUps.built.push_back(std::move(next));
            ++chain.next;
        }
        if (!TakeAnswerLocked(s, lock, answers)) return false;
        // Without a follow-up on its way no request waits for an answer.
        if (b_.followUps.sent == 0) b_.awaitChannel = -1;
        return true;
    }

    bool Read(const Statement& s) {
        std::optional<int64_t>& position = Position(s.channel);
        int64_t total = 0;
        int lastStatus = 0;
        int64_t block = 0;
        for (; block < s.count; ++block) {
            // The request carries just the block size, low byte first; the host answers from its
            // own file position, which the firmware only mirrors.
            Bytes request = ExtendedPacket(s.channel, kFilerRead, Le16(s.size));
            std::vector<HostPacket> answers;
            uint8_t seed = request.back();
            if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
            const HostPacket& a = answers[0];
            lastStatus = a.command();
            if (!CheckAnswer(s, a, Form::Extended, seed, "the answer")) break;
            if (a.command() != Expected(s, 0)) {
                CheckStatus(s, a, Expected(s, 0), ("block " + std::to_string(block + 1)).c_str());
                break;
            }
            int count = static_cast<int>(a.data.size());
            // A non-zero status that the script expects ends the read without a mismatch of its
            // own; what remains to check is that the answer carries the right amount of data.
            if (a.command() != 0) {
                int want = a.command() == 251 ? 2 : 0;
                if (count != want) {
                    Mismatch(Where(s) + ": a read answered " + std::to_string(a.command()) + " carries " +
                             std::to_string(count) + " data bytes, expected " + std::to_string(want));
                }
                break;
            }
            // Recorded but not fatal: the surplus bytes are still compared and counted, so
            // position and total follow what the host really sent.
            if (count > s.size) {
                Mismatch(Where(s) + ": " + std::to_string(count) + " bytes answered for a block of " +
                         std::to_string(s.size));
            }
            // Compared before the position moves on, since the pattern depends on where the block
            // starts. Without a known position the pattern is taken from 0.
            if (s.pattern) CheckPattern(s, a.data, *s.pattern, position.value_or(0));
            if (position) *position += count;
            total += count;
            // With blocks of 512, answers of 512, 512 and 276 bytes give a total of 1300, and the
            // short third one ends the loop. An answer of 0 bytes ends it too.
            if (count < s.size) break;  // the end of the file
        }
        // Checked after the loop whichever way it ended, so a read broken off by a wrong answer
        // can also report the missing bytes.
        if (s.want && total != *s.want) {
            Mismatch(Where(s) + ": " + std::to_string(total) + " bytes read, expected " + std::to_string(*s.want));
        }
        return Say(Where(s) + ": " + std::to_string(total) + " bytes: " + std::to_string(lastStatus));
    }

    // Compares the data with the pattern table a block at a time; from the
    // first block that differs on, byte by byte, so that the first wrong byte
    // is named.
    void CheckPattern(const Statement& s, const Bytes& data, int seed, int64_t position) {
        size_t from = 0;
        if (seed >= 0 && position >= 0) {  // where the table's sums cannot wrap
            while (from < data.size()) {
                // An answer may be longer than one view of the table: 40000 bytes are compared as
                // 32767 and then 7233.
                size_t size = std::min(data.size() - from, kPatternBlock);
                std::string_view want =
                    PatternData(seed, position + static_cast<int64_t>(from), static_cast<int>(size));
                // from stays at the start of the differing block, so the byte loop below finds the
                // place without going over the blocks that matched. If all matched, that loop has
                // nothing to do.
                if (std::memcmp(data.data() + from, want.data(), size) != 0) break;
                from += size;
            }
        }
        for (size_t i = from; i < data.size(); ++i) {
            uint8_t want = PatternByte(seed, static_cast<uint64_t>(position) + i);
            if (data[i] != want) {
                Mismatch(Where(s) + ": byte at file offset " + std::to_string(position + static_cast<int64_t>(i)) +
                         " is " + Hex(data[i]) + ", expected " + Hex(want) + " (pattern " + std::to_string(seed) +
                         ")");
                // One report per answer is enough: after a shift in the data nearly all later
                // bytes would differ as well.
                return;
            }
        }
    }

    bool ReadLine(const Statement& s) {
        Position(s.channel).reset();  // a line read consumes an unknown number of bytes
        // The same command as in Read, with size as the most bytes wanted. The line is compared
        // only if the script gives a text and both form and status were right.
        Bytes request = ExtendedPacket(s.channel, kFilerRead, Le16(s.size));
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
        const HostPacket& a = answers[0];
        std::string line(a.data.begin(), a.data.end());
        if (CheckAnswer(s, a, Form::Extended, seed, "the answer") && CheckStatus(s, a, Expected(s, 0), "answer") &&
            s.hasText && line != s.text) {
            Mismatch(Where(s) + ": line " + Printable(line) + ", expected " + Printable(s.text));
        }
        return Say(Where(s) + ": " + Printable(line) + ": " + std::to_string(a.command()));
    }

    bool Seek(const Statement& s) {
        Bytes request = ExtendedPacket(s.channel, kFilerSeek, Le32(s.value));
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
        const HostPacket& a = answers[0];
        if (CheckAnswer(s, a, Form::Normal, seed, "the answer")) CheckStatus(s, a, Expected(s, 0), "answer");
        std::optional<int64_t>& position = Position(s.channel);
        // After a failed seek the position is not relied on, and the offset of the end is not told
        // by the answer. Seeking to "here" keeps what was known; any other target becomes the
        // position.
        if (a.command() != 0 || s.value == kSeekEnd) {
            position.reset();
        } else if (s.value != kSeekHere) {
            position = s.value;
        }
        std::string to = s.value == kSeekEnd ? "end" : s.value == kSeekHere ? "here" : std::to_string(s.value);
        return Say(Where(s) + " " + to + ": " + std::to_string(a.command()));
    }

    bool Tell(const Statement& s) {
        Bytes request = NormalPacket(s.channel, kFilerTell, 0);
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 1, answers)) return false;
        const HostPacket& a = answers[0];
        // Stays "?" in the log unless a well-formed answer of four bytes gives a number.
        std::string told = "?";
        if (CheckAnswer(s, a, Form::Extended, seed, "the answer")) {
            CheckStatus(s, a, Expected(s, 0), "answer");
            if (a.data.size() != 4) {
                Mismatch(Where(s) + ": the answer carries " + std::to_string(a.data.size()) +
                         " data bytes, expected 4");
            } else {
                int32_t value = GetLe32(a.data);
                told = std::to_string(value);
                // The host's own figure is adopted, so a position lost by a line read or a seek to
                // the end is known again for later pattern checks.
                if (a.command() == 0) Position(s.channel) = value;
                // The value is compared only when the status is the expected one; otherwise the
                // status mismatch already covers the failure.
                if (s.want && value != *s.want && a.command() == Expected(s, 0)) {
                    Mismatch(Where(s) + ": position " + told + ", expected " + std::to_string(*s.want));
                }
            }
        }
        return Say(Where(s) + ": " + told + ": " + std::to_string(a.command()));
    }

    // Command 11: the data is written to the current file, then serves as the
    // mode and name of the file opened next; three answers.
    bool Next(const Statement& s) {
        std::string data(1, static_cast<char>(s.mode));
        data += s.text;
        Bytes request = ExtendedPacket(s.channel, kFilerNext, data);
        std::vector<HostPacket> answers;
        uint8_t seed = request.back();
        if (!Exchange(s, s.channel, std::move(request), 3, answers)) return false;
        static const char* names[] = {"the write answer", "the close answer", "the open answer"};
        std::string statuses;
        for (size_t i = 0; i < 3; ++i) {
            // One seed runs through all three answers: the request's checksum seeds the first, the
            // first answer's seeds the second, and so on. Their order is therefore part of the
            // check.
            if (CheckAnswer(s, answers[i], Form::Normal, seed, names[i])) {
                // Skips the four characters of "the ", so that CheckStatus reports "write answer
                // status ...".
                CheckStatus(s, answers[i], Expected(s, i), names[i] + 4);
            }
            statuses += " " + std::to_string(answers[i].command());
        }
        // The old file's position is gone in any case; only the third answer, the one to the open,
        // tells whether a new file starts at 0.
        Position(s.channel).reset();
        if (answers[2].command() == 0) Position(s.channel) = 0;
        return Say(Where(s) + " " + Printable(s.text) + " mode " + std::to_string(s.mode) + ":" + statuses);
    }

    // ---- Console ----

    bool ConsoleOut(const std::string& text) {
        Board::Impl::Lock lock(b_);
        if (!b_.Alive(epoch_)) return false;
        // Each character is a packet of its own, carried in the command byte, and no answer is
        // awaited. The cast keeps characters above 127 from turning negative where char is signed.
        for (char c : text) b_.Emit(NormalPacket(kConsoleChannel, static_cast<uint8_t>(c), 0), kConsoleChannel);
        return true;
    }

    // Takes the next console character the host typed; waits with no limit
    // when deadline is empty. Empty result when the firmware must stop.
    std::optional<char> NextTyped(std::optional<Clock::time_point> deadline, bool& alive) {
        Board::Impl::Lock lock(b_);
        if (!WaitLocked(lock, deadline, alive, [&] { return b_.consoleTaken < b_.consoleIn.size(); })) {
            return std::nullopt;
        }
        // Typed text stays in consoleIn and consoleTaken marks how far it is used up, so
        // characters typed before anyone waited are not lost. WaitConsole shares the same mark.
        return b_.consoleIn[b_.consoleTaken++];
    }

    std::string VersionText() const {
        // The text AnswerFor gives for 12, cut at its first zero byte; if nothing is left, the
        // default version stands in.
        Answer version = AnswerFor(*program_, 12);
        std::string text = version.data;
        size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
        return text.empty() ? kDefaultVersion : text;
    }

    // The line monitor: echoes what is typed, answers each line, ends on "quit".
    bool Monitor(const Statement& s) {
        if (!Say(Where(s) + ": the console monitor waits for typed lines") || !ConsoleOut(s.text)) return false;
        std::string line;
        // Makes CR LF count as one line end: the CR ends the line and an LF right after it is
        // skipped. Two LFs in a row are still two lines.
        bool lastWasReturn = false;
        while (true) {
            bool alive = true;
            // Waits without a limit whatever the time-out is, so an empty result can only mean a
            // reset.
            std::optional<char> typed = NextTyped(std::nullopt, alive);
            if (!typed) return false;
            char c = *typed;
            if (c == '\n' && lastWasReturn) {
                lastWasReturn = false;
                continue;
            }
            lastWasReturn = c == '\r';
            if (c == '\r' || c == '\n') {
                if (!ConsoleOut("\r\n")) return false;
                bool quit = false;
                if (!MonitorLine(s, line, quit)) return false;
                if (quit) return true;
                line.clear();
                // The statement's text is the prompt, shown at the start and again after each line
                // except quit.
                if (!ConsoleOut(s.text)) return false;
            } else if (c == 8 || c == 127) {
                // On an empty line a backspace does nothing, so it cannot wipe out the prompt.
                // Otherwise back, space, back removes the character from the screen as well.
                if (!line.empty()) {
                    line.pop_back();
                    if (!ConsoleOut("\b \b")) return false;
                }
            } else {
                line += c;
                if (!ConsoleOut(std::string(1, c))) return false;
            }
        }
    }

    bool MonitorLine(const Statement& s, const std::string& typed, bool& quit) {
        // Leading spaces are skipped and the first space after the word splits the line: "  echo a
        // b" gives the word "echo" and the rest "a b". Without a space the whole line is the word.
        size_t first = typed.find_first_not_of(' ');
        std::string line = first == std::string::npos ? "" : typed.substr(first);
        size_t space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (!word.empty() && !Say(Where(s) + ": typed " + Printable(line))) return false;
        // A blank line is neither logged nor answered; Monitor simply prompts again.
        if (word.empty()) return true;
        if (word == "help") {
            return ConsoleOut(
                "commands:\r\n"
                "  help       this list\r\n"
                "  version    the firmware version\r\n"
                "  echo TEXT  repeats TEXT\r\n"
                "  quit       leaves the monitor\r\n");
        }
        if (word == "version") return ConsoleOut(VersionText() + "\r\n");
        if (word == "echo") return ConsoleOut(rest + "\r\n");
        if (word == "quit") {
            // quit is reported apart from the result, because false would end the whole script
            // while quit only ends this statement.
            quit = true;
            return ConsoleOut("bye\r\n");
        }
        return ConsoleOut("unknown command '" + word + "' (try help)\r\n");
    }

    bool WaitConsole(const Statement& s) {
        Board::Impl::Lock lock(b_);
        bool alive = true;
        // Set by ready: how many characters this wait takes, counted from consoleTaken.
        size_t end = 0;
        auto ready = [&] {
            std::string_view typed(b_.consoleIn);
            // Looks only at what no earlier statement has used up. The minimum keeps the prefix
            // within the text, since removing more than there is would be undefined.
            typed.remove_prefix(std::min(b_.consoleTaken, typed.size()));
            if (s.count > 0) {
                if (typed.size() < static_cast<size_t>(s.count)) return false;
                end = static_cast<size_t>(s.count);
                return true;
            }
            size_t at = s.hasText ? typed.find(s.text) : typed.find_first_of("\r\n");
            if (at == std::string_view::npos) return false;
            // Everything before the match is taken too: looking for "ready" in "abc ready" finds
            // it at 4 and takes 4 + 5 = 9 characters. For a line end, "go\r\nx" gives 3, then 4
            // with the LF, and leaves "x".
            end = at + (s.hasText ? s.text.size() : 1);
            if (!s.hasText && typed[at] == '\r' && at + 1 < typed.size() && typed[at + 1] == '\n') ++end;
            return true;
        };
        if (!WaitLocked(lock, Deadline(), alive, ready)) {
            if (!alive) return false;
            return GiveUpLocked(Where(s) + ": nothing typed on the console within the time-out; the firmware gives up");
        }
        std::string taken = b_.consoleIn.substr(b_.consoleTaken, end);
        b_.consoleTaken += end;
        b_.Note(Where(s) + " console: " + Printable(taken));
        return true;
    }

    bool WaitCommand(const Statement& s) {
        int number = static_cast<int>(s.count);
        Board::Impl::Lock lock(b_);
        bool alive = true;
        // Compares counts, so a command that came before this statement satisfies it, and each
        // wait uses up one. With 2 seen and 1 waited for it passes at once; the next wait then
        // needs a third.
        if (!WaitLocked(lock, Deadline(), alive,
                        [&] { return b_.commandsSeen[number] > b_.commandsWaited[number]; })) {
            if (!alive) return false;
            return GiveUpLocked(Where(s) + ": host command " + std::to_string(number) +
                                " did not come within the time-out; the firmware gives up");
        }
        ++b_.commandsWaited[number];
        b_.Note(Where(s) + " command " + std::to_string(number) + ": came");
        return true;
    }

    bool WaitTime(const Statement& s) {
        Board::Impl::Lock lock(b_);
        bool alive = true;
        // The condition never holds, so the wait runs to its deadline or a reset. WaitLocked
        // returns false either way, which is why alive is what counts.
        WaitLocked(lock, Clock::now() + std::chrono::milliseconds(s.value), alive, [] { return false; });
        return alive;
    }

    // ---- Faults ----

    bool Fault(const Statement& s) {
        if (s.fault == FaultKind::Drop) {
            std::function<void()> hook;
            {
                Board::Impl::Lock lock(b_);
                if (!b_.Alive(epoch_)) return false;
                b_.DropLocked();
                // Copied under the lock but called after it is released: the server's hook takes
                // the server's own mutex, which Accept holds while it calls into the board, so the
                // two locks must not be taken in both orders.
                hook = b_.dropHook;
            }
            if (hook) hook();
            return true;
        }
        Board::Impl::Lock lock(b_);
        if (!b_.Alive(epoch_)) return false;
        switch (s.fault) {
            // Only arms the fault; SendLocked carries it out with the next request, which may be
            // several statements later.
            case FaultKind::Checksum: b_.corruptNext = true; break;
            case FaultKind::Resync:
                b_.Note("fault: a zero header goes to the host");
                b_.Emit(Bytes{0, 0, 0, 0}, 0);
                break;
            case FaultKind::ReadError:
                b_.readFailures.push_back(static_cast<uint32_t>(s.value));
                // The host may already be waiting in a read; without this it would not notice the
                // queued failure until something else woke it.
                b_.WakeHost();
                break;
            case FaultKind::Refuse:
                b_.refuseWrites = static_cast<int>(s.value);
                b_.Note("fault: the next " + std::to_string(s.value) + " host writes are refused");
                break;
            case FaultKind::Rate:
                b_.rate = static_cast<uint32_t>(s.value);
                // Both directions start with a fresh gate, so nothing reckoned under the old rate
                // carries over into the new one.
                b_.toHostGate = {};
                b_.fromHostGate = {};
                break;
            // Handled above, before the lock is taken; listed so that the switch names each kind.
            case FaultKind::Drop: break;
        }
        return true;
    }

    Board::Impl& b_;
    std::shared_ptr<const Program> program_;
    uint64_t epoch_;
    // Used by the firmware's thread alone, so it needs no lock after the constructor. Zero means
    // wait for ever.
    std::chrono::milliseconds timeout_;
    // Where the firmware believes each channel's file stands. An empty entry means unknown, which
    // is different from 0: an unknown position is not advanced by reads and writes.
    std::map<int, std::optional<int64_t>> positions_;
};

}  // namespace

void Board::Impl::RunFirmware(std::shared_ptr<const Program> running, uint64_t firmwareEpoch) {
    // Runs on the calling thread until the script ends. The shared pointer keeps the program alive
    // for the whole run, whatever the board loads meanwhile.
    Firmware(*this, std::move(running), firmwareEpoch).Run();
}

}  // namespace orbexsim
