// Firmware scripts: the line-based language the simulated AI runs (see
// docs/firmware.md). ParseScript is a pure function from text to a program or
// to the first error with its line number, so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbexsim {

enum class Op {
    // Kernel requests on channel 1.
    CloseAll,       // closeall
    Date,           // date
    Message,        // message ITEMS
    Kernel,         // kernel N [param P | data ITEMS] (any command number)
    // Filer requests on channels 4 to 103.
    Open,           // open CH "NAME" mode M
    Temp,           // temp CH mode M
    Close,          // close CH
    Delete,         // delete CH
    Write,          // write CH [blocks N] size S [pattern P] | write CH data ITEMS
    Read,           // read CH [blocks N] size S [pattern P] [total T]
    ReadLine,       // readline CH size S [text "..."]
    Seek,           // seek CH OFFSET|end|here
    Tell,           // tell CH [is N]
    Status,         // status CH
    MakeDir,        // mkdir CH "NAME"
    Next,           // next CH "NAME" mode M  (command 11)
    Filer,          // filer CH N [param P | data ITEMS] [answers K]: any filer command
    // Console and flow.
    Console,        // console ITEMS
    Monitor,        // monitor [prompt "TEXT"]: the console line monitor
    WaitCommand,    // wait command N
    WaitConsole,    // wait console [chars N | "TEXT"]
    WaitTime,       // wait DURATION
    Repeat,         // repeat N ... end
    Timeout,        // timeout SECONDS
    Log,            // log "TEXT"
    Fault,          // fault KIND [ARG]
};

enum class FaultKind { Checksum, Resync, ReadError, Refuse, Rate, Drop };

// Seek offsets with a meaning of their own on the wire.
constexpr int64_t kSeekEnd = -1;
constexpr int64_t kSeekHere = -2;

struct Statement {
    Op op = Op::Log;
    int line = 0;
    int channel = 0;
    std::string text;              // file or directory name, message, console bytes, log text, prompt
    bool hasText = false;          // readline, wait console: a text was given
    int mode = 0;                  // open, temp, next: the mode byte; filer, kernel: the parameter
    int answers = 1;               // filer: answer packets expected (0: none)
    int64_t count = 1;             // blocks, repeat count, command number, console chars
    int size = 0;                  // block size of write and read
    std::optional<int> pattern;    // write: data seed; read: seed to verify against
    std::string data;              // write, filer, kernel data ITEMS: the literal bytes
    bool hasData = false;          // sent as an extended packet
    int64_t value = 0;             // seek offset, wait milliseconds, timeout seconds, fault argument
    std::optional<int64_t> want;   // tell is N, read total T
    std::vector<int> expect;       // expected status of each answer
    FaultKind fault = FaultKind::Checksum;
    std::vector<Statement> body;   // repeat
};

// The answer the board gives to a host command.
struct Answer {
    uint8_t status = 0;
    uint8_t parameter = 0;         // byte 2 of a normal answer
    bool extended = false;         // true: an extended packet carrying data
    bool silent = false;           // no answer at all (the host times the command out)
    std::string data;
};

struct Program {
    std::vector<Statement> statements;
    std::map<int, Answer> answers;  // declared with "answer"; defaults fill the rest
};

struct ParseResult {
    std::optional<Program> program;
    int errorLine = 0;
    std::string error;  // "line N: what is wrong" when program is empty
};

ParseResult ParseScript(std::string_view text);

// The answer to a host command: the program's own, else the built-in default
// (12: a version text, 31: a serial-comms report, anything else: status 0).
Answer AnswerFor(const Program& program, int command);

// Byte i of the reproducible data of a write or read with seed p.
inline uint8_t PatternByte(int p, uint64_t i) { return static_cast<uint8_t>((p + i) % 251); }

// The version text command 12 answers by default (sent with a closing zero).
inline constexpr const char* kDefaultVersion = "ORBEX simulated AI firmware 1.0";

}  // namespace orbexsim
