// The capturing backend: wraps a connection of any backend, passes every call
// on and records it, with the result it returned, in the link capture.
#include "platform/capture.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace plat {

namespace {

// A captured connection: the layer with the connection's number in the
// capture's records.
struct CaptureLayer : NystLayer {
    uint16_t number;
};

NystConnection Inner(void* connection) { return static_cast<NystLayer*>(connection)->inner; }
uint16_t Number(void* connection) { return static_cast<CaptureLayer*>(connection)->number; }

// The error a failed call is recorded with, as the driver layer reports it:
// a failure without a code is a general failure.
uint32_t Failure(uint32_t error) { return error != 0 ? error : NystErrorFailure; }

void CaptureClose(void* connection) {
    auto* layer = static_cast<CaptureLayer*>(connection);
    layer->inner.ops->close(layer->inner.connection);
    delete layer;
    CaptureConnectionClosed();
}

// The wrapped read may end in a close on another thread, which frees the
// layer: nothing of it is touched once the read has been passed on.
int CaptureReadCall(void* connection, void* buffer, uint32_t count, uint32_t* error) {
    NystConnection inner = Inner(connection);
    const uint16_t number = Number(connection);
    int result = inner.ops->read(inner.connection, buffer, count, error);
    CaptureRead(buffer, count, result != 0, Failure(*error), number);
    return result;
}

// A write is recorded before it is passed on, so that an answer the board
// sends before the call returns follows it in the capture.
int CaptureControlCall(void* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                       uint32_t outLength, uint32_t* returned, uint32_t* error) {
    NystConnection inner = Inner(connection);
    const uint16_t number = Number(connection);
    if (code == NystCodeWrite) {
        uint64_t record = CaptureWriteBegin(in, inLength, number);
        int result = inner.ops->control(inner.connection, code, in, inLength, out, outLength, returned, error);
        CaptureWriteEnd(record, result != 0, Failure(*error));
        return result;
    }
    int result = inner.ops->control(inner.connection, code, in, inLength, out, outLength, returned, error);
    CaptureControl(code, in, inLength, out, outLength, result != 0, Failure(*error), number);
    return result;
}

void CaptureInterrupt(void* connection) {
    NystConnection inner = Inner(connection);
    if (inner.ops->interrupt != nullptr) inner.ops->interrupt(inner.connection);
}

constexpr NystBackendOps kCaptureOps = {nullptr, CaptureClose, CaptureReadCall, CaptureControlCall,
                                        CaptureInterrupt};

}  // namespace

const NystBackendOps* NystCapturingBackend() { return &kCaptureOps; }

NystConnection NystWrapWithCapture(NystConnection inner) {
    const uint16_t number = CaptureConnectionOpened();
    return {&kCaptureOps, new CaptureLayer{{inner}, number}};
}

uint16_t NystCaptureNumber(NystConnection captured) {
    return captured.ops == &kCaptureOps ? Number(captured.connection) : 0;
}

}  // namespace plat
