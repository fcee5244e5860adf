// The application's acquisition progress record, registered with the library
// and read back field by field through the accessors.
#include <atomic>
#include <cstdint>

#include "diag/diag.h"
#include "orbex32.h"

namespace {

constexpr int FirstSampleAtLoad = 1;

std::atomic<ScanInfo*> registered{nullptr};
std::atomic<int> scanInfoValid{0};
std::atomic<int> sequenceSampleStart{FirstSampleAtLoad};

// The registered record while the accessors may answer, else null.
ScanInfo* LiveRecord() {
    if (!AiServerIsInstalled() || !scanInfoValid.load(std::memory_order_relaxed)) return nullptr;
    return registered.load(std::memory_order_relaxed);
}

// Adds the sequence's first sample number minus 1 to a positive sample number,
// in 16-bit arithmetic.
void ApplySequenceStart(ScanInfo* record) {
    int start = sequenceSampleStart.load(std::memory_order_relaxed);
    if (start <= 1 || record->sampleNumber <= 0) return;
    uint16_t sum = static_cast<uint16_t>(static_cast<uint16_t>(record->sampleNumber) +
                                         static_cast<uint16_t>(start - 1));
    record->sampleNumber = static_cast<int16_t>(sum);
}

}  // namespace

void diag::ResetScanInfoForTests() {
    registered.store(nullptr, std::memory_order_relaxed);
    scanInfoValid.store(0, std::memory_order_relaxed);
    sequenceSampleStart.store(FirstSampleAtLoad, std::memory_order_relaxed);
}

extern "C" ORBEX_API int ORBEX_CALL AiSetSequenceSampleStart(int first) {
    int stored = first < 1 ? 1 : first;
    sequenceSampleStart.store(stored, std::memory_order_relaxed);
    return stored;
}

extern "C" ORBEX_API int ORBEX_CALL AiGetSequenceSampleStart(void) {
    return sequenceSampleStart.load(std::memory_order_relaxed);
}

extern "C" ORBEX_API void ORBEX_CALL AiDisableScanInfo(void) {
    scanInfoValid.store(0, std::memory_order_relaxed);
}

// A null record registers nothing: it disables as AiDisableScanInfo does, so
// no accessor ever reads through a null address.
extern "C" ORBEX_API void ORBEX_CALL AiSaveScanInfo(ScanInfo* record) {
    if (record == nullptr) {
        AiDisableScanInfo();
        return;
    }
    registered.store(record, std::memory_order_relaxed);
    ApplySequenceStart(record);
    scanInfoValid.store(1, std::memory_order_relaxed);
}

extern "C" ORBEX_API int ORBEX_CALL AiScanStatus(void) {
    ScanInfo* record = LiveRecord();
    return record ? record->status : 0;
}

extern "C" ORBEX_API int ORBEX_CALL AiScanNumber(void) {
    ScanInfo* record = LiveRecord();
    return record ? record->scanNumber : 0;
}

extern "C" ORBEX_API int ORBEX_CALL AiSampleNumber(void) {
    ScanInfo* record = LiveRecord();
    return record ? record->sampleNumber : 0;
}

extern "C" ORBEX_API int ORBEX_CALL AiBottleNumber(void) {
    ScanInfo* record = LiveRecord();
    return record ? record->bottleNumber : 0;
}

extern "C" ORBEX_API char* ORBEX_CALL AiFileName(void) {
    ScanInfo* record = LiveRecord();
    return record ? record->fileName : nullptr;
}
