// The driver layer: a registry of backends chosen by device name, handles that
// pair a backend with one of its connections, and the named calls, each a
// control code through NystControl as on the real driver.
#include "platform/nyst.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orbex_host.h"
#include "platform/capture.h"
#include "platform/fault_seam.h"
#include "platform/nyst_backend.h"

namespace plat {

// Built-in socket backends, defined in nyst_socket.cpp.
const NystBackendOps* NystUnixBackend();
const NystBackendOps* NystTcpBackend();

struct NystHandle {
    const NystBackendOps* ops;
    void* connection;
    std::string device;  // the device name it was opened on
    // Set by another handle's release of the device (reads only) or by
    // NystInterrupt (every call): they then fail with 55 at once.
    std::atomic<bool> released{false};
    std::atomic<bool> interrupted{false};
    // Reads inside NystRead: a close that completes a blocked read waits for
    // it to leave before the handle goes.
    std::atomic<int> reading{0};
};

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;  // ERROR_INVALID_HANDLE

thread_local uint32_t lastError = 0;

std::mutex registryMutex;
std::map<std::string, const NystBackendOps*> backends;
std::once_flag builtinsOnce;

// Every open handle, so that a release can reach the other connections to
// its device from inside the library. A leaf lock, held while a backend's
// interrupt runs (which never blocks) so that the handle cannot close meanwhile.
std::mutex& OpenHandlesMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: used until exit
    return *mutex;
}
std::set<NystHandle*>& OpenHandles() {
    static auto* handles = new std::set<NystHandle*>;
    return *handles;
}

std::mutex deviceMutex;
bool deviceOverridden = false;
std::string deviceOverride;

// The built-ins go in before any other registration, so a test backend
// registered under "unix" or "tcp" is never replaced by them afterwards.
void EnsureBuiltins() {
    std::call_once(builtinsOnce, [] {
        std::lock_guard<std::mutex> lock(registryMutex);
        backends.emplace("unix", NystUnixBackend());
        backends.emplace("tcp", NystTcpBackend());
    });
}

const NystBackendOps* FindBackend(const std::string& prefix) {
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(registryMutex);
    auto found = backends.find(prefix);
    return found == backends.end() ? nullptr : found->second;
}

std::string CurrentDevice() {
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        if (deviceOverridden) return deviceOverride;
    }
    const char* env = std::getenv("ORBEX_DEVICE");
    return env != nullptr && *env != '\0' ? env : "sim";
}

int Fail(uint32_t error) {
    lastError = error;
    return 0;
}

// The fault seam of reads and writes.
struct NystFaults {
    std::array<FaultCountdown, static_cast<size_t>(NystOp::Count)> countdowns;
    std::array<std::atomic<uint32_t>, static_cast<size_t>(NystOp::Count)> errors{};
};

NystFaults& Faults() {
    static NystFaults* faults = new NystFaults;  // never destroyed: used until exit
    return *faults;
}

// Counts a call of op; the error it is to fail with, or 0.
uint32_t InjectedError(NystOp op) {
    size_t index = static_cast<size_t>(op);
    NystFaults& faults = Faults();
    return faults.countdowns[index].Tick() ? faults.errors[index].load(std::memory_order_relaxed) : 0;
}

}  // namespace

void NystRegisterBackend(const char* prefix, const NystBackendOps* ops) {
    if (prefix == nullptr || ops == nullptr) return;
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(registryMutex);
    backends[prefix] = ops;
}

void NystUnregisterBackend(const char* prefix) {
    if (prefix == nullptr) return;
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(registryMutex);
    backends.erase(prefix);
}

NystHandle* NystOpen() {
    std::string name = CurrentDevice();
    size_t colon = name.find(':');
    std::string prefix = name.substr(0, colon);
    std::string address = colon == std::string::npos ? "" : name.substr(colon + 1);
    const NystBackendOps* ops = FindBackend(prefix);
    if (ops == nullptr) {
        Fail(NystErrorNoBackend);
        return nullptr;
    }
    uint32_t error = 0;
    void* connection = ops->open(address.c_str(), &error);
    if (connection == nullptr) {
        Fail(error != 0 ? error : NystErrorFailure);
        return nullptr;
    }
    CaptureConnectionOpened();
    auto* handle = new NystHandle{ops, connection, name};
    std::lock_guard<std::mutex> lock(OpenHandlesMutex());
    OpenHandles().insert(handle);
    return handle;
}

void NystClose(NystHandle* handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(OpenHandlesMutex());
        OpenHandles().erase(handle);
    }
    handle->ops->close(handle->connection);
    // The backend's close has completed any read blocked on the connection;
    // such a read still looks at the handle on its way out.
    while (handle->reading.load() != 0) std::this_thread::yield();
    delete handle;
    CaptureConnectionClosed();
}

// A released or interrupted handle: its calls fail with 55 without the device.
bool Ended(const NystHandle* handle, bool reading) {
    return handle->interrupted.load() || (reading && handle->released.load());
}

int NystRead(NystHandle* handle, void* buffer, uint32_t count) {
    if (handle == nullptr || (buffer == nullptr && count != 0)) return Fail(kErrorInvalidHandle);
    handle->reading.fetch_add(1);
    uint32_t error = 0;
    bool ok = false;
    if (Ended(handle, true)) {
        error = NystErrorDevNotExist;
    } else if (uint32_t injected = InjectedError(NystOp::Read); injected != 0) {
        error = injected;
    } else {
        ok = handle->ops->read(handle->connection, buffer, count, &error) != 0;
        if (!ok && error == 0) error = NystErrorFailure;
        // A read cut short by a release or an interrupt is the device going
        // away, whatever the backend made of being woken.
        if (!ok && Ended(handle, true)) error = NystErrorDevNotExist;
    }
    handle->reading.fetch_sub(1);  // the handle is not touched after this
    CaptureRead(buffer, count, ok, error);
    return ok ? 1 : Fail(error);
}

int NystControl(NystHandle* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                uint32_t outLength, uint32_t* returned) {
    uint32_t ignored = 0;
    if (returned == nullptr) returned = &ignored;
    *returned = 0;
    if (handle == nullptr) return Fail(kErrorInvalidHandle);
    if (Ended(handle, false)) return Fail(NystErrorDevNotExist);
    uint32_t error = 0;
    const bool isWrite = code == NystCodeWrite;
    const uint64_t writeRecord = isWrite ? CaptureWriteBegin(in, inLength) : 0;
    int result = handle->ops->control(handle->connection, code, in, inLength, out, outLength,
                                      returned, &error);
    const uint32_t failure = error != 0 ? error : NystErrorFailure;
    if (isWrite) {
        CaptureWriteEnd(writeRecord, result != 0, failure);
    } else {
        CaptureControl(code, in, inLength, out, outLength, result != 0, failure);
    }
    if (result != 0) return result;
    return Fail(error != 0 ? error : NystErrorFailure);
}

int NystWrite(NystHandle* handle, const void* bytes, uint16_t count) {
    if (handle != nullptr) {
        if (uint32_t injected = InjectedError(NystOp::Write); injected != 0) {
            CaptureControl(NystCodeWrite, bytes, count, nullptr, 0, false, injected);
            return Fail(injected);
        }
    }
    return NystControl(handle, NystCodeWrite, bytes, count, nullptr, 0, nullptr);
}

int NystResync(NystHandle* handle) {
    return NystControl(handle, NystCodeResync, nullptr, 0, nullptr, 0, nullptr);
}

int NystIdentify(NystHandle* handle, uint8_t answer[2]) {
    std::memset(answer, 0, 2);
    return NystControl(handle, NystCodeIdentify, nullptr, 0, answer, 2, nullptr);
}

int NystReset(NystHandle* handle) {
    return NystControl(handle, NystCodeReset, nullptr, 0, nullptr, 0, nullptr);
}

// Marks and wakes the other open handles of the same device (same backend
// and name) before the device hears of the release.
void ReleaseOtherHandles(const NystHandle* releaser) {
    std::lock_guard<std::mutex> lock(OpenHandlesMutex());
    for (NystHandle* other : OpenHandles()) {
        if (other == releaser || other->ops != releaser->ops || other->device != releaser->device) continue;
        other->released.store(true);
        if (other->ops->interrupt != nullptr) other->ops->interrupt(other->connection);
    }
}

int NystRelease(NystHandle* handle) {
    if (handle != nullptr) ReleaseOtherHandles(handle);
    return NystControl(handle, NystCodeRelease, nullptr, 0, nullptr, 0, nullptr);
}

void NystInterrupt(NystHandle* handle) {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(OpenHandlesMutex());
    handle->interrupted.store(true);
    if (handle->ops->interrupt != nullptr) handle->ops->interrupt(handle->connection);
}

int NystLock(NystHandle* handle) {
    return NystControl(handle, NystCodeLock, nullptr, 0, nullptr, 0, nullptr);
}

int NystUnlock(NystHandle* handle) {
    return NystControl(handle, NystCodeUnlock, nullptr, 0, nullptr, 0, nullptr);
}

uint32_t NystLastError() { return lastError; }

void InjectNystFault(NystOp op, int countdown, bool persistent, uint32_t error) {
    if (op >= NystOp::Count) return;
    size_t index = static_cast<size_t>(op);
    Faults().errors[index].store(error != 0 ? error : NystErrorFailure, std::memory_order_relaxed);
    Faults().countdowns[index].Arm(countdown, persistent);
}

void ClearNystFaults() {
    for (FaultCountdown& countdown : Faults().countdowns) countdown.Disarm();
}

unsigned long NystCallCount(NystOp op) {
    if (op >= NystOp::Count) return 0;
    return Faults().countdowns[static_cast<size_t>(op)].Calls();
}

}  // namespace plat

extern "C" {

void OrbexSetDevice(const char* deviceName) {
    std::lock_guard<std::mutex> lock(plat::deviceMutex);
    plat::deviceOverridden = deviceName != nullptr;
    plat::deviceOverride = deviceName != nullptr ? deviceName : "";
}

// The pointer stays valid until the calling thread's next call.
const char* OrbexGetDevice(void) {
    thread_local std::string name;
    name = plat::CurrentDevice();
    return name.c_str();
}

}  // extern "C"
