// The "sim" device: the driver backend over the in-process board. The shared
// library registers it when it loads, so that the default device always
// exists; programs that link the static parts call RegisterSimBackend().
#include <cstdlib>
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

Connection* AsConnection(void* connection) { return static_cast<Connection*>(connection); }

void* SimOpen(const char*, uint32_t*) { return InProcessBoard().Open(); }

void SimClose(void* connection) { InProcessBoard().Close(AsConnection(connection)); }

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

// Never destroyed: the host's receive thread may still read from it while the
// process exits.
Board& InProcessBoard() {
    static Board* board = [] {
        Board* created = CreateInProcessBoard();
        std::atexit([] { InProcessBoard().StopFirmware(); });
        return created;
    }();
    return *board;
}

void RegisterSimBackend() { plat::NystRegisterBackend("sim", &kSimOps); }

const plat::NystBackendOps& SimBackendOps() { return kSimOps; }

}  // namespace orbexsim
