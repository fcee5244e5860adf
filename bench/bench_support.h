// What the benchmarks share: the way to give up, and a link installed over
// the test board with drive C: in a temporary directory.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orbex32.h"
#include "orbex_host.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace benchsupport {

// A benchmark whose set-up or check fails stops at once: its figures would
// mean nothing.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
}

inline LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The link of LorqInstallFiler over the test board, for a window of this
// thread that is the main window; removed again at the end of the scope.
class InstalledLink {
public:
    explicit InstalledLink(OrbexWindowProc proc = &QuietProc) {
        window_ = OrbexCreateWindow(proc, nullptr);
        OrbexSetMainWindow(window_);
        if (LorqInstallFiler(window_, table_, 0) != 1) Fail("installation failed");
        if (!board_.WaitUntilReadBlocked()) Fail("receive thread never read");
    }
    ~InstalledLink() {
        board_.OnWrite(nullptr);
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window_);
    }
    InstalledLink(const InstalledLink&) = delete;
    InstalledLink& operator=(const InstalledLink&) = delete;

    testbackend::TestBoard& board() { return board_; }
    HWND window() const { return window_; }
    std::string Path(const std::string& name) const { return drive_ / name; }

    // Feeds one request and waits for its single answer.
    testbackend::Bytes Exchange(const testbackend::Bytes& request) {
        board_.ClearWrites();
        board_.Feed(request);
        if (!board_.WaitForWrites(1)) Fail("no answer to a request");
        return board_.Writes()[0];
    }

private:
    testenv::DriveC drive_;
    testbackend::TestBoard board_;
    HWND window_ = nullptr;
    LorqChannel table_[LorqChannelCount] = {};
};

// The seconds the variant and the baseline took over all iterations.
struct InterleavedSeconds {
    double variant = 0;
    double baseline = 0;
};

// Runs the variant and the baseline once each per iteration, which goes first
// changing every time, so that both meet the same machine state; each returns
// the seconds it took. The variant's time is the iteration's time.
template <typename Variant, typename Baseline>
InterleavedSeconds RunInterleaved(benchmark::State& state, Variant variant, Baseline baseline) {
    InterleavedSeconds total;
    bool variantFirst = true;
    for (auto _ : state) {
        double variantTime;
        if (variantFirst) {
            variantTime = variant();
            total.baseline += baseline();
        } else {
            total.baseline += baseline();
            variantTime = variant();
        }
        variantFirst = !variantFirst;
        total.variant += variantTime;
        state.SetIterationTime(variantTime);
    }
    return total;
}

}  // namespace benchsupport
