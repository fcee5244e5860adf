// Waiting for a state that no event announces: another process's output, an
// entry of /proc, a value of the library that nothing notifies. The state is
// tested again after each short rest, up to a generous limit that only a hang
// reaches. Where an event stands for the state, wait on the event instead.
#pragma once

#include <chrono>
#include <thread>

namespace testenv {

// rest: between tries; longer where a try is costly (it runs a program).
template <typename Ready>
bool RetryUntil(Ready ready, std::chrono::milliseconds patience = std::chrono::seconds(20),
                std::chrono::milliseconds rest = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(rest);
    }
    return true;
}

}  // namespace testenv
