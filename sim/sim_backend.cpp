// The "sim" device: the driver backend over the in-process board. The shared
// library registers it when it loads, so that the default device always
// exists; programs that link the static parts call RegisterSimBackend().
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "board_impl.h"

namespace orbexsim {

namespace {

Board* CreateInProcessBoard() {
    Transputer kind = Transputer::T800;
    if (const char* name = std::getenv("ORBEX_SIM_TRANSPUTER"); name != nullptr && *name != '\0') {
        if (auto chosen = TransputerFromName(name)) kind = *chosen;
    }
    auto* board = new Board(kind);
    if (const char* log = std::getenv("ORBEX_SIM_LOG"); log != nullptr && *log != '\0') board->SetLogFile(log);
    return board;
}

// The in-process board, made on first use; the tests' reset lets it go, so
// that the next use makes it afresh as at load.
std::mutex boardMutex;
std::atomic<Board*> inProcessBoard{nullptr};
// Connections of the "sim" device open now: a board with any is kept.
std::atomic<int> openConnections{0};

Connection* AsConnection(void* connection) { return static_cast<Connection*>(connection); }

void* SimOpen(const char*, uint32_t*) {
    Connection* connection = InProcessBoard().Open();
    if (connection != nullptr) openConnections.fetch_add(1);
    return connection;
}

void SimClose(void* connection) {
    InProcessBoard().Close(AsConnection(connection));
    openConnections.fetch_sub(1);
}

int SimRead(void* connection, void* buffer, uint32_t count, uint32_t* error) {
    return InProcessBoard().Read(AsConnection(connection), buffer, count, error);
}

int SimControl(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* returned, uint32_t* error) {
    return InProcessBoard().Control(AsConnection(connection), code, in, inLength, out, outLength, returned, error);
}

void SimInterrupt(void* connection) { InProcessBoard().Interrupt(AsConnection(connection)); }

constexpr plat::NystBackendOps kSimOps = {&SimOpen, &SimClose, &SimRead, &SimControl, &SimInterrupt};

// Runs with the library's other load-time initialisers; the driver layer's
// registry comes first in the link, so it exists by now.
__attribute__((constructor)) void RegisterAtLoad() { RegisterSimBackend(); }

}  // namespace

// Never destroyed but by the tests' reset: the host's receive thread may
// still read from it while the process exits.
Board& InProcessBoard() {
    if (Board* board = inProcessBoard.load(std::memory_order_acquire)) return *board;
    std::lock_guard<std::mutex> lock(boardMutex);
    Board* board = inProcessBoard.load(std::memory_order_relaxed);
    if (board == nullptr) {
        board = CreateInProcessBoard();
        inProcessBoard.store(board, std::memory_order_release);
        static std::once_flag atExit;
        std::call_once(atExit, [] {
            std::atexit([] {
                if (Board* current = inProcessBoard.load(std::memory_order_acquire)) current->StopFirmware();
            });
        });
    }
    return *board;
}

void ResetForTests() {
    ResetRequestCountForTests();
    std::lock_guard<std::mutex> lock(boardMutex);
    Board* board = inProcessBoard.load(std::memory_order_relaxed);
    if (board == nullptr) return;
    if (openConnections.load() != 0) {
        // Something of the test still holds a connection: the board stays
        // (its firmware stopped), or that connection would dangle.
        board->StopFirmware();
        std::fprintf(stderr, "orbexsim: the in-process board is kept, %d connection(s) to it are still open\n",
                     openConnections.load());
        return;
    }
    inProcessBoard.store(nullptr, std::memory_order_release);
    delete board;
}

void RegisterSimBackend() { plat::NystRegisterBackend("sim", &kSimOps); }

const plat::NystBackendOps& SimBackendOps() { return kSimOps; }

}  // namespace orbexsim
