// Speed of filer writes through the link, and the cost of the flush at the
// board's close.
//
// WriteStream: 32767-byte blocks, each a filer write (command 6) on an open
// slot, go from the test board through the receive thread and FilerWriteBlock
// into a new file on a temporary drive root; each must be answered [4, 0, 0,
// seed + 4], seeded with the request's checksum byte. The baseline writes the
// same blocks with write(2) into a second new file on the same root.
//
// Two forms: burst 1, ahead 1 feeds each block only after the answer to the
// one before (two thread hand-offs per block); burst 16, ahead 4 keeps up to
// four blocks queued in the driver, so the receive thread goes from one block
// to the next without waiting. Link and raw bursts alternate, which goes first
// changing each time, so both meet the same page-cache state (writes to new
// files run at different speeds from one moment to the next). Every block and
// packet is built and touched before the timing starts. At the end of each
// repetition both files must hold the same bytes.
//
// CloseSync: blocks are written through the link into a new file, untimed,
// and the close (command 3) that follows is timed from its feed to its
// answer; the variant closes with SyncOnClose on (the file's data flushed
// with fdatasync before the answer), the baseline with it off. Variant and
// baseline alternate, which goes first changing each time, each with a file
// of its own; each file is checked for its length and removed after its close,
// so that no file left dirty in the page cache is written back during the
// other's flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/services.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::Fail;
using benchsupport::InstalledLink;
using testbackend::Bytes;

constexpr int Channel = FirstFilerChannel;  // slot 0
constexpr int OpenCommand = 1;
constexpr int CloseCommand = 3;
constexpr int WriteCommand = 6;
constexpr int WriteMode = 3;  // create, write, binary
constexpr size_t BlockSize = LorqCommBufferSize - 1;
constexpr int DistinctBlocks = 8;
constexpr int BlocksPerRepetition = 512;  // 16 MiB into each file
constexpr size_t HeaderSize = 4;

// A normal answer [channel, status, 0, seed + channel + status], seeded with
// the checksum byte the request ended with.
Bytes Answer(const Bytes& request, int status) {
    return Bytes{static_cast<uint8_t>(Channel), static_cast<uint8_t>(status), 0,
                 static_cast<uint8_t>(request.back() + Channel + status)};
}

// The write requests, each with its own data, and the answers they expect.
struct Blocks {
    Blocks() {
        for (int b = 0; b < DistinctBlocks; ++b) {
            Bytes data(BlockSize);
            uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(b + 1);
            for (uint8_t& byte : data) {
                x = x * 1664525u + 1013904223u;
                byte = static_cast<uint8_t>(x >> 24);
            }
            packets.push_back(testbackend::ExtendedPacket(Channel, WriteCommand, data));
            answers.push_back(Answer(packets.back(), StatusOk));
        }
    }
    // The data of block b inside its packet, after the 4-byte header.
    const uint8_t* Data(int b) const { return packets[b].data() + HeaderSize; }

    std::vector<Bytes> packets;
    std::vector<Bytes> answers;
};

const Blocks& TheBlocks() {
    static const Blocks blocks;
    return blocks;
}

Bytes OpenRequest(const std::string& name) {
    Bytes data(name.size() + 1);
    data[0] = static_cast<uint8_t>(WriteMode);
    std::copy(name.begin(), name.end(), data.begin() + 1);
    return testbackend::ExtendedPacket(Channel, OpenCommand, data);
}

// The filer's file STREAM.BIN, opened on slot 0 through the link, and
// RAW.BIN beside it for the baseline; both new files on the drive root.
class StreamFiles {
public:
    StreamFiles() {
        Bytes open = OpenRequest("STREAM.BIN");
        if (link_.Exchange(open) != Answer(open, StatusOk)) Fail("the filer did not open STREAM.BIN");
        raw_ = ::open(link_.Path("RAW.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (raw_ < 0) Fail("cannot create RAW.BIN");
    }
    ~StreamFiles() {
        if (raw_ >= 0) ::close(raw_);
    }
    StreamFiles(const StreamFiles&) = delete;
    StreamFiles& operator=(const StreamFiles&) = delete;

    // Writes count blocks through the link, keeping up to ahead of them fed
    // before their answers; the seconds from the first feed to the last answer.
    double LinkBurst(int count, int ahead) {
        const Blocks& blocks = TheBlocks();
        testbackend::TestBoard& board = link_.board();
        board.ClearWrites();
        int first = written_;
        int fed = 0;
        Clock::time_point start = Clock::now();
        for (; fed < count && fed < ahead; ++fed) board.Feed(blocks.packets[(first + fed) % DistinctBlocks]);
        for (int answered = 1; answered <= count; ++answered) {
            if (!board.WaitForWrites(static_cast<size_t>(answered))) Fail("no answer to a write");
            if (fed < count) board.Feed(blocks.packets[(first + fed++) % DistinctBlocks]);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<Bytes> answers = board.Writes();
        for (int i = 0; i < count; ++i)
            if (answers[i] != blocks.answers[(first + i) % DistinctBlocks]) Fail("unexpected answer to a write");
        written_ += count;
        return seconds;
    }

    // The same blocks with write(2).
    double RawBurst(int count) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const uint8_t* data = TheBlocks().Data((rawWritten_ + i) % DistinctBlocks);
            size_t done = 0;
            while (done < BlockSize) {
                ssize_t moved = ::write(raw_, data + done, BlockSize - done);
                if (moved <= 0) Fail("raw write failed");
                done += static_cast<size_t>(moved);
            }
        }
        rawWritten_ += count;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Closes both files; both must hold the same bytes, every block once.
    void Check() {
        ::close(raw_);
        raw_ = -1;
        Bytes close = testbackend::NormalPacket(Channel, CloseCommand, 0);
        if (link_.Exchange(close) != Answer(close, StatusOk)) Fail("the filer did not close STREAM.BIN");
        std::string stream = testenv::ReadFile(link_.Path("STREAM.BIN"));
        if (stream.size() != BlockSize * static_cast<size_t>(written_) ||
            stream != testenv::ReadFile(link_.Path("RAW.BIN")))
            Fail("STREAM.BIN does not hold the blocks written");
    }

    int written() const { return written_; }

private:
    InstalledLink link_;
    int raw_ = -1;
    int written_ = 0;
    int rawWritten_ = 0;
};

// Arguments: blocks per burst, and how many blocks the board keeps fed ahead
// of their answers (1: the AI waits for each answer before the next block).
void WriteStream(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    const int ahead = static_cast<int>(state.range(1));
    TheBlocks();
    StreamFiles files;

    benchsupport::InterleavedSeconds seconds = benchsupport::RunInterleaved(
        state, [&] { return files.LinkBurst(burst, ahead); }, [&] { return files.RawBurst(burst); });
    double linkSeconds = seconds.variant;
    double rawSeconds = seconds.baseline;
    files.Check();

    double bytes = static_cast<double>(BlockSize) * files.written();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["link_MBps"] = bytes / linkSeconds / 1e6;
    state.counters["raw_MBps"] = bytes / rawSeconds / 1e6;
    state.counters["ratio"] = rawSeconds / linkSeconds;
}
// Each repetition writes BlocksPerRepetition blocks into each file.
BENCHMARK(WriteStream)->ArgNames({"burst", "ahead"})->Args({1, 1})->Iterations(BlocksPerRepetition)
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(WriteStream)->ArgNames({"burst", "ahead"})->Args({16, 4})->Iterations(BlocksPerRepetition / 16)
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Files written through the link on slot 0 and closed, one at a time.
class ClosedFiles {
public:
    explicit ClosedFiles(int blocks) : blocks_(blocks) {}

    // Writes a new file of blocks_ blocks, then closes it with or without the
    // flush; the seconds of the close alone.
    double WriteAndClose(bool sync) {
        const Blocks& blocks = TheBlocks();
        std::string name = "CLOSE" + std::to_string(files_++) + ".BIN";
        Bytes open = OpenRequest(name);
        if (link_.Exchange(open) != Answer(open, StatusOk)) Fail("the filer did not open a file to close");
        for (int b = 0; b < blocks_; ++b) {
            if (link_.Exchange(blocks.packets[b % DistinctBlocks]) != blocks.answers[b % DistinctBlocks])
                Fail("unexpected answer to a write");
        }
        FilerSetSyncOnClose(sync ? 1 : 0);
        Bytes close = testbackend::NormalPacket(Channel, CloseCommand, 0);
        Clock::time_point start = Clock::now();
        Bytes answer = link_.Exchange(close);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (answer != Answer(close, StatusOk)) Fail("the filer did not close its file");
        std::string path = link_.Path(name);
        struct stat status;
        if (::stat(path.c_str(), &status) != 0 || static_cast<size_t>(status.st_size) != BlockSize * blocks_)
            Fail("a closed file does not hold its blocks");
        ::unlink(path.c_str());
        return seconds;
    }

private:
    InstalledLink link_;
    int blocks_;
    int files_ = 0;
};

// Argument: blocks written into each file before its close.
void CloseSync(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    TheBlocks();
    ClosedFiles files(blocks);
    benchsupport::InterleavedSeconds seconds = benchsupport::RunInterleaved(
        state, [&] { return files.WriteAndClose(true); }, [&] { return files.WriteAndClose(false); });
    FilerSetSyncOnClose(1);
    double closes = static_cast<double>(state.iterations());
    state.counters["sync_close_us"] = seconds.variant / closes * 1e6;
    state.counters["plain_close_us"] = seconds.baseline / closes * 1e6;
    state.counters["ratio"] = seconds.variant / seconds.baseline;
}
BENCHMARK(CloseSync)->ArgName("blocks")->Arg(1)->Iterations(32)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(CloseSync)->ArgName("blocks")->Arg(32)->Iterations(16)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // The test board allocates each fed packet on this thread and frees it on
    // the receive thread; without this the heap's top is given back to the
    // system and faulted in again for every block, which is the harness's
    // cost, not the filer's.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
