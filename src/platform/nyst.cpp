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

#include "orbex_host.h"
#include "platform/capture.h"
#include "platform/diagnostic.h"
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
    uint16_t number;     // in the link capture's records
    // Set by another handle's release of the device (reads only) or by
    // NystInterrupt (every call): they then fail with 55 at once.
    std::atomic<bool> released{false};
    std::atomic<bool> interrupted{false};
};

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;  // ERROR_INVALID_HANDLE

thread_local uint32_t lastError = 0;

// The text a backend's open gave for its failure (NystOpenFailed), on the
// thread of the open.
thread_local std::string openFailure;

// Why the latest open of the process failed; "" after a success.
struct DeviceErrorText {
    std::mutex mutex;
    std::string text;
};

DeviceErrorText& DeviceError() {
    static DeviceErrorText* error = new DeviceErrorText;  // never destroyed: used until exit
    return *error;
}

void SetDeviceError(const std::string& text) {
    DeviceErrorText& error = DeviceError();
    std::lock_guard<std::mutex> lock(error.mutex);
    error.text = text;
}

// The backend registry and the device override are made on first use and
// never destroyed: the sim backend registers itself from a load-time
// constructor, which may run before this file's own initialisers, and devices
// may still be opened during exit.
struct BackendRegistry {
    std::mutex mutex;
    std::map<std::string, const NystBackendOps*> backends;
    std::once_flag builtinsOnce;
};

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


BackendRegistry& Backends() {
    static BackendRegistry* registry = new BackendRegistry;
    return *registry;
}

struct DeviceOverride {
    std::mutex mutex;
    bool overridden = false;
    std::string name;
};

DeviceOverride& Device() {
    static DeviceOverride* device = new DeviceOverride;
    return *device;
}

// The built-ins go in before any other registration, so a test backend
// registered under "unix" or "tcp" is never replaced by them afterwards.
void EnsureBuiltins() {
    BackendRegistry& registry = Backends();
    std::call_once(registry.builtinsOnce, [&registry] {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.backends.emplace("unix", NystUnixBackend());
        registry.backends.emplace("tcp", NystTcpBackend());
    });
}

const NystBackendOps* FindBackend(const std::string& prefix) {
    EnsureBuiltins();
    BackendRegistry& registry = Backends();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.backends.find(prefix);
    return found == registry.backends.end() ? nullptr : found->second;
}

// The registered device types, as "a, b, c".
std::string KnownTypes() {
    EnsureBuiltins();
    BackendRegistry& registry = Backends();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string known;
    for (const auto& entry : registry.backends) known += (known.empty() ? "" : ", ") + entry.first;
    return known;
}

// The form checks of the built-in socket backends' addresses.
std::string AddressProblem(const std::string& name, const NystBackendOps* ops, const std::string& address) {
    if (ops == NystUnixBackend() && address.empty()) return "unix: no socket path given (unix:PATH)";
    if (ops != NystTcpBackend()) return "";
    size_t colon = address.rfind(':');
    if (address.empty() || colon == 0) return name + ": no host given (tcp:HOST:PORT)";
    if (colon == std::string::npos || colon + 1 == address.size()) return name + ": no port given (tcp:HOST:PORT)";
    return "";
}

std::string CurrentDevice() {
    {
        DeviceOverride& device = Device();
        std::lock_guard<std::mutex> lock(device.mutex);
        if (device.overridden) return device.name;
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

std::atomic<void (*)(NystOp)> injectedFaultHook{nullptr};

// Counts a call of op; the error it is to fail with, or 0.
uint32_t InjectedError(NystOp op) {
    size_t index = static_cast<size_t>(op);
    NystFaults& faults = Faults();
    if (!faults.countdowns[index].Tick()) return 0;
    if (auto hook = injectedFaultHook.load(std::memory_order_relaxed)) hook(op);
    return faults.errors[index].load(std::memory_order_relaxed);
}

}  // namespace

void NystRegisterBackend(const char* prefix, const NystBackendOps* ops) {
    if (prefix == nullptr || ops == nullptr) return;
    EnsureBuiltins();
    BackendRegistry& registry = Backends();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.backends[prefix] = ops;
}

void NystUnregisterBackend(const char* prefix) {
    if (prefix == nullptr) return;
    EnsureBuiltins();
    BackendRegistry& registry = Backends();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.backends.erase(prefix);
}

void NystOpenFailed(const char* text) { openFailure = text != nullptr ? text : ""; }

std::string NystDeviceError() {
    DeviceErrorText& error = DeviceError();
    std::lock_guard<std::mutex> lock(error.mutex);
    return error.text;
}

std::string NystDeviceNameProblem(const std::string& name) {
    if (name.empty()) return "no device given (sim, unix:PATH or tcp:HOST:PORT)";
    size_t colon = name.find(':');
    std::string prefix = name.substr(0, colon);
    const NystBackendOps* ops = FindBackend(prefix);
    if (ops == nullptr) return "no such device type \"" + prefix + "\" (known: " + KnownTypes() + ")";
    return AddressProblem(name, ops, colon == std::string::npos ? "" : name.substr(colon + 1));
}

// A failed open: its error code, and its text kept and told as a warning.
NystHandle* OpenFailed(uint32_t error, const std::string& text) {
    Fail(error);
    SetDeviceError(text);
    Diagnose(OrbexDiagWarning, text.c_str());
    return nullptr;
}

NystHandle* NystOpen() {
    std::string name = CurrentDevice();
    size_t colon = name.find(':');
    std::string prefix = name.substr(0, colon);
    std::string address = colon == std::string::npos ? "" : name.substr(colon + 1);
    const NystBackendOps* ops = FindBackend(prefix);
    if (ops == nullptr) return OpenFailed(NystErrorNoBackend, NystDeviceNameProblem(name));
    if (std::string problem = AddressProblem(name, ops, address); !problem.empty()) {
        return OpenFailed(NystErrorFailure, problem);
    }
    uint32_t error = 0;
    openFailure.clear();
    void* connection = ops->open(address.c_str(), &error);
    if (connection == nullptr) {
        std::string text = openFailure.empty() ? "cannot open " + name : openFailure;
        openFailure.clear();
        return OpenFailed(error != 0 ? error : NystErrorFailure, text);
    }
    SetDeviceError("");
    const uint16_t number = CaptureConnectionOpened();
    auto* handle = new NystHandle{ops, connection, name, number};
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
    delete handle;
    CaptureConnectionClosed();
}

// A released or interrupted handle: its calls fail with 55 without the device.
bool Ended(const NystHandle* handle, bool reading) {
    return handle->interrupted.load() || (reading && handle->released.load());
}

int NystRead(NystHandle* handle, void* buffer, uint32_t count) {
    if (handle == nullptr || (buffer == nullptr && count != 0)) return Fail(kErrorInvalidHandle);
    const uint16_t number = handle->number;
    if (Ended(handle, true)) {
        CaptureRead(buffer, count, false, NystErrorDevNotExist, number);
        return Fail(NystErrorDevNotExist);
    }
    if (uint32_t injected = InjectedError(NystOp::Read); injected != 0) {
        CaptureRead(buffer, count, false, injected, number);
        return Fail(injected);
    }
    uint32_t error = 0;
    bool ok = handle->ops->read(handle->connection, buffer, count, &error) != 0;
    // The handle is not touched after the backend's read: a close on another
    // thread may end the read and free the handle. A read woken by an
    // interrupt reports 55 from the backend itself (nyst_backend.h).
    if (!ok && error == 0) error = NystErrorFailure;
    CaptureRead(buffer, count, ok, error, number);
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
    const uint16_t number = handle->number;
    const uint64_t writeRecord = isWrite ? CaptureWriteBegin(in, inLength, number) : 0;
    int result = handle->ops->control(handle->connection, code, in, inLength, out, outLength,
                                      returned, &error);
    const uint32_t failure = error != 0 ? error : NystErrorFailure;
    if (isWrite) {
        CaptureWriteEnd(writeRecord, result != 0, failure);
    } else {
        CaptureControl(code, in, inLength, out, outLength, result != 0, failure, number);
    }
    if (result != 0) return result;
    return Fail(error != 0 ? error : NystErrorFailure);
}

int NystWrite(NystHandle* handle, const void* bytes, uint16_t count) {
    if (handle != nullptr) {
        if (uint32_t injected = InjectedError(NystOp::Write); injected != 0) {
            CaptureControl(NystCodeWrite, bytes, count, nullptr, 0, false, injected, handle->number);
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

void OnInjectedNystFault(void (*hook)(NystOp op)) { injectedFaultHook.store(hook, std::memory_order_relaxed); }

}  // namespace plat

extern "C" {

void OrbexSetDevice(const char* deviceName) {
    plat::DeviceOverride& device = plat::Device();
    std::lock_guard<std::mutex> lock(device.mutex);
    device.overridden = deviceName != nullptr;
    device.name = deviceName != nullptr ? deviceName : "";
}

const char* OrbexDeviceError(void) {
    thread_local std::string text;
    text = plat::NystDeviceError();
    return text.c_str();
}

const char* OrbexCheckDevice(const char* deviceName) {
    thread_local std::string problem;
    problem = plat::NystDeviceNameProblem(deviceName != nullptr ? deviceName : plat::CurrentDevice());
    return problem.empty() ? nullptr : problem.c_str();
}

// The pointer stays valid until the calling thread's next call.
const char* OrbexGetDevice(void) {
    thread_local std::string name;
    name = plat::CurrentDevice();
    return name.c_str();
}

}  // extern "C"
