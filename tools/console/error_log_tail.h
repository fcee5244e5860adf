// What the library's error log (C:\AiError.Log) said last: when the link is
// lost, the line the receive thread wrote as it ended is the reason the
// console can give. Free of curses and of the library, so it can be tested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

// The text of the newest line of a log's bytes, without its time stamp
// ("MM/DD/YY HH:MM:SS - "); a "Last message repeated N times" line stands
// for the line before it. Empty when there is none.
std::string NewestLogText(std::string_view bytes);

// The size of the log at path now, 0 when there is none: where the lines of
// what happens next begin.
uint64_t LogSize(const std::string& path);

// NewestLogText of what the log at path got from offset on. A log smaller
// than offset has been started anew since (the old one was kept as its .1):
// all of it counts.
std::string NewestLogTextSince(const std::string& path, uint64_t offset);

}  // namespace console
