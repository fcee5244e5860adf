// The driver layer: a registry of backends chosen by device name, handles that
// pair a backend with one of its connections (with the capturing and fault
// backends stacked on it when asked for, nyst_backend.h), and the named calls,
// each a control code through NystControl as on the real driver.
#include "platform/nyst.h"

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
#include "platform/reset.h"

namespace plat {

// Built-in socket backends, defined in nyst_socket.cpp.
const NystBackendOps* NystUnixBackend();
const NystBackendOps* NystTcpBackend();

struct NystHandle {
    const NystBackendOps* backend;  // the backend the device name chose
    NystConnection top;             // what the calls go to: its connection, or the outermost wrapper
    std::string device;             // the device name it was opened on
    bool captured;                  // the capturing backend is in the stack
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

bool IsWrapper(const NystBackendOps* ops) { return ops == NystFaultBackend() || ops == NystCapturingBackend(); }

// Stacks the wrappers asked for on a connection the backend has just opened,
// innermost first: faults, then capture, so that the capture records the
// failures the host sees (nyst_backend.h).
NystConnection Stack(NystConnection connection, bool capture) {
    if (FaultsWatched()) connection = NystWrapWithFaults(connection);
    if (capture) connection = NystWrapWithCapture(connection);
    return connection;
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
    CaptureStartFromEnvironment();
    const bool capture = CaptureActive();
    auto* handle = new NystHandle{ops, Stack({ops, connection}, capture), name, capture};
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
    handle->top.ops->close(handle->top.connection);
    delete handle;
}

// A released or interrupted handle: its calls fail with 55 without the device.
bool Ended(const NystHandle* handle, bool reading) {
    return handle->interrupted.load() || (reading && handle->released.load());
}

int NystRead(NystHandle* handle, void* buffer, uint32_t count) {
    if (handle == nullptr || (buffer == nullptr && count != 0)) return Fail(kErrorInvalidHandle);
    if (Ended(handle, true)) {
        // Ended here, it reaches no backend: the capture is told directly,
        // so that it shows the failed read the host saw.
        if (handle->captured) {
            CaptureRead(buffer, count, false, NystErrorDevNotExist, NystCaptureNumber(handle->top));
        }
        return Fail(NystErrorDevNotExist);
    }
    uint32_t error = 0;
    const NystConnection top = handle->top;
    bool ok = top.ops->read(top.connection, buffer, count, &error) != 0;
    // The handle is not touched after the backend's read: a close on another
    // thread may end the read and free the handle. A read woken by an
    // interrupt reports 55 from the backend itself (nyst_backend.h).
    if (!ok && error == 0) error = NystErrorFailure;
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
    int result = handle->top.ops->control(handle->top.connection, code, in, inLength, out, outLength,
                                          returned, &error);
    if (result != 0) return result;
    return Fail(error != 0 ? error : NystErrorFailure);
}

int NystWrite(NystHandle* handle, const void* bytes, uint16_t count) {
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
        if (other == releaser || other->backend != releaser->backend || other->device != releaser->device) continue;
        other->released.store(true);
        if (other->top.ops->interrupt != nullptr) other->top.ops->interrupt(other->top.connection);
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
    if (handle->top.ops->interrupt != nullptr) handle->top.ops->interrupt(handle->top.connection);
}

int NystLock(NystHandle* handle) {
    return NystControl(handle, NystCodeLock, nullptr, 0, nullptr, 0, nullptr);
}

int NystUnlock(NystHandle* handle) {
    return NystControl(handle, NystCodeUnlock, nullptr, 0, nullptr, 0, nullptr);
}

uint32_t NystLastError() { return lastError; }

std::vector<const NystBackendOps*> NystCallPath(const NystHandle* handle) {
    std::vector<const NystBackendOps*> path;
    if (handle == nullptr) return path;
    NystConnection at = handle->top;
    while (IsWrapper(at.ops)) {
        path.push_back(at.ops);
        at = static_cast<const NystLayer*>(at.connection)->inner;
    }
    path.push_back(at.ops);
    return path;
}


namespace {

// The registrations and the device choice the program's load made, kept for
// the reset of the tests (never destroyed, as the registry itself).
struct LoadRegistrations {
    std::mutex mutex;
    bool kept = false;
    std::map<std::string, const NystBackendOps*> backends;
    bool overridden = false;
    std::string device;
};

LoadRegistrations& AtLoad() {
    static LoadRegistrations* registrations = new LoadRegistrations;
    return *registrations;
}

}  // namespace

void KeepNystLoadStateForTests() {
    EnsureBuiltins();
    LoadRegistrations& load = AtLoad();
    std::lock_guard<std::mutex> keep(load.mutex);
    {
        BackendRegistry& registry = Backends();
        std::lock_guard<std::mutex> lock(registry.mutex);
        load.backends = registry.backends;
    }
    DeviceOverride& device = Device();
    std::lock_guard<std::mutex> lock(device.mutex);
    load.overridden = device.overridden;
    load.device = device.name;
    load.kept = true;
}

// Without a kept load state: the built-in backends alone, no device chosen.
void ResetNystForTests() {
    SetDeviceError("");
    lastError = 0;
    openFailure.clear();
    EnsureBuiltins();
    LoadRegistrations& load = AtLoad();
    std::lock_guard<std::mutex> keep(load.mutex);
    {
        BackendRegistry& registry = Backends();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (load.kept) {
            registry.backends = load.backends;
        } else {
            registry.backends = {{"unix", NystUnixBackend()}, {"tcp", NystTcpBackend()}};
        }
    }
    DeviceOverride& device = Device();
    std::lock_guard<std::mutex> lock(device.mutex);
    device.overridden = load.kept && load.overridden;
    device.name = load.kept ? load.device : "";
}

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
