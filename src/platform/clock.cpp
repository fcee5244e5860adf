#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace plat {

namespace {
std::atomic<bool> testClockOn{false};
std::atomic<int64_t> testSeconds{0};
std::atomic<int64_t> testPendingMs{0};

struct tm LocalTime(time_t t) {
    struct tm parts {};
    localtime_r(&t, &parts);
    return parts;
}
// "AA?BB?CC": three numbers as two digits each (the last two digits).
void PutTwoDigits(char out[9], int a, int b, int c, char separator) {
    const int values[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        unsigned v = static_cast<unsigned>(values[i]) % 100u;
        out[i * 3] = static_cast<char>('0' + v / 10);
        out[i * 3 + 1] = static_cast<char>('0' + v % 10);
        if (i < 2) out[i * 3 + 2] = separator;
    }
    out[8] = '\0';
}
}  // namespace

time_t Now() {
    if (testClockOn.load(std::memory_order_relaxed)) return static_cast<time_t>(testSeconds.load());
    return time(nullptr);
}

void StrDate(char out[9]) {
    struct tm parts = LocalTime(Now());
    PutTwoDigits(out, parts.tm_mon + 1, parts.tm_mday, parts.tm_year, '/');
}

void StrTime(char out[9]) {
    struct tm parts = LocalTime(Now());
    PutTwoDigits(out, parts.tm_hour, parts.tm_min, parts.tm_sec, ':');
}

void CTime(time_t t, char out[26]) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts = LocalTime(t);
    char text[64];
    // The year keeps four characters as ctime gives them for years 1000..9999.
    snprintf(text, sizeof text, "%.3s %.3s%3u %02u:%02u:%02u %04u\n", days[parts.tm_wday % 7],
             months[parts.tm_mon % 12], static_cast<unsigned>(parts.tm_mday) % 100u,
             static_cast<unsigned>(parts.tm_hour) % 100u, static_cast<unsigned>(parts.tm_min) % 100u,
             static_cast<unsigned>(parts.tm_sec) % 100u, static_cast<unsigned>(parts.tm_year + 1900) % 10000u);
    memcpy(out, text, 25);
    out[25] = '\0';
}

void AdvanceTestClockMs(int ms) {
    if (ms < 0) ms = 0;
    int64_t pending = testPendingMs.fetch_add(ms) + ms;
    if (pending >= 1000) {
        testPendingMs.fetch_sub(pending / 1000 * 1000);
        testSeconds.fetch_add(pending / 1000);
    }
    std::this_thread::yield();
}

uint64_t MonotonicMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void UseTestClock(time_t t) {
    testSeconds.store(static_cast<int64_t>(t));
    testPendingMs.store(0);
    testClockOn.store(true);
}

void AdvanceTestClock(time_t seconds) { testSeconds.fetch_add(static_cast<int64_t>(seconds)); }

void UseRealClock() { testClockOn.store(false); }

bool TestClockActive() { return testClockOn.load(); }

}  // namespace plat
