// The fault backend: wraps a connection of any backend and fails the reads
// and writes that the driver seams hit (FaultSeam::DriverRead, DriverWrite),
// without passing them on; everything else goes through unchanged.
#include "platform/fault_seam.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace plat {

namespace {

NystConnection Inner(void* connection) { return static_cast<NystLayer*>(connection)->inner; }

// Fails the call hit at seam: the error it was armed with, else 31.
int Injected(FaultSeam seam, uint32_t* error) {
    uint32_t armed = FaultError(seam);
    *error = armed != 0 ? armed : NystErrorFailure;
    return 0;
}

void FaultClose(void* connection) {
    auto* layer = static_cast<NystLayer*>(connection);
    layer->inner.ops->close(layer->inner.connection);
    delete layer;
}

// The wrapped read may end in a close on another thread, which frees the
// layer: nothing of it is touched once the read has been passed on.
int FaultRead(void* connection, void* buffer, uint32_t count, uint32_t* error) {
    if (NextCallFails(FaultSeam::DriverRead)) return Injected(FaultSeam::DriverRead, error);
    NystConnection inner = Inner(connection);
    return inner.ops->read(inner.connection, buffer, count, error);
}

int FaultControl(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                 uint32_t outLength, uint32_t* returned, uint32_t* error) {
    if (code == NystCodeWrite && NextCallFails(FaultSeam::DriverWrite)) {
        *returned = 0;
        return Injected(FaultSeam::DriverWrite, error);
    }
    NystConnection inner = Inner(connection);
    return inner.ops->control(inner.connection, code, in, inLength, out, outLength, returned, error);
}

void FaultInterrupt(void* connection) {
    NystConnection inner = Inner(connection);
    if (inner.ops->interrupt != nullptr) inner.ops->interrupt(inner.connection);
}

constexpr NystBackendOps kFaultOps = {nullptr, FaultClose, FaultRead, FaultControl, FaultInterrupt};

}  // namespace

const NystBackendOps* NystFaultBackend() { return &kFaultOps; }

NystConnection NystWrapWithFaults(NystConnection inner) { return {&kFaultOps, new NystLayer{inner}}; }

}  // namespace plat
