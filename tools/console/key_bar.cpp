/*
 * Builds the bar as one line of text. KeyBarText picks the keys that suit the link state and has
 * Join lay them out, first with long names, then with short ones, dropping one key at a time until
 * the text fits.
 */
#include "key_bar.h"

#include <algorithm>
#include <vector>

namespace console {

namespace {

struct Key {
    const char* longName;
    const char* shortName;
    int rank;        // 0 is kept longest
    bool whileDown;  // shown only while the link is down
};

// In the order of the bar.
constexpr Key Keys[] = {
    {"F2 Halt", "F2 Halt", 2, false},
    {"F3 Boot version", "F3 Version", 5, false},
    {"F4 Verify comms", "F4 Comms", 6, false},
    {"F5 Trace", "F5 Trace", 4, false},
    {"F6 Reconnect", "F6 Reconnect", 1, true},
    {"F8 Close", "F8 Close", 3, false},
    {"F10 Quit", "F10 Quit", 0, false},
    {"PgUp/PgDn scroll", "PgUp/PgDn", 7, false},
};

std::string Join(const std::vector<const Key*>& keys, bool shortNames) {
    std::string bar;
    for (const Key* key : keys) bar += std::string(bar.empty() ? " " : "  ") + (shortNames ? key->shortName : key->longName);
    return bar;
}

}  // namespace

std::string KeyBarText(int width, bool linkDown) {
    std::vector<const Key*> shown;
    for (const Key& key : Keys) {
        if (!key.whileDown || linkDown) shown.push_back(&key);
    }
    auto fits = [width](const std::string& bar) { return static_cast<int>(bar.size()) <= width; };
    if (std::string bar = Join(shown, false); fits(bar)) return bar;
    for (;;) {
        std::string bar = Join(shown, true);
        // The last key left is F10 Quit, whose rank is lowest. It is returned even when its 9
        // columns exceed the width.
        if (fits(bar) || shown.size() == 1) return bar;
        // The highest rank goes first: PgUp/PgDn (7), then F4 (6). The others keep their order.
        shown.erase(std::max_element(shown.begin(), shown.end(),
                                     [](const Key* a, const Key* b) { return a->rank < b->rank; }));
    }
}

}  // namespace console
