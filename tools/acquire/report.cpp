/*
 * Turns the finished record of a run into two forms: text lines printed through the terminal, and
 * one JSON document returned as a string. Both read the same const Summary and add nothing to it,
 * so main.cpp has to finish collecting before it calls either. The rate calculation is shared, so
 * the two forms agree apart from rounding. Both take the verdict from the failures list alone:
 * empty means ok. The time formatter also gives main.cpp the run's start time.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "terminal.h"

namespace acquire {
namespace {

// Adds the indent after each newline but not before the first character, so the caller places the
// first line itself. With a four-space indent, "a\nb" becomes "a\n    b".
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) out += c == '\n' ? "\n" + indent : std::string(1, c);
    return out;
}

std::string Plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void PrintCommands(Terminal& t, const Summary& s) {
    t.Line("  commands:");
    for (const CommandOutcome& c : s.commands) {
        std::string line = "    " + std::to_string(c.number) + " " + c.name + ": ";
        if (!c.answered) {
            // The status of an unanswered command means nothing, so this test has to come first.
            // The JSON keeps the raw number in every case, with "answered" beside it.
            line += "no result";
        } else if (c.status == -7) {
            line += "timed out";
        } else {
            line += "status " + std::to_string(c.status);
        }
        // The text starts on a line of its own, so the first indent is written here and Indented
        // supplies it for the lines after.
        if (!c.text.empty()) line += "\n        " + Indented(c.text, "        ");
        t.Line(line);
    }
}

void PrintFiles(Terminal& t, const Summary& s) {
    t.Line("  files written: " + std::to_string(s.files.size()));
    for (const FileReport& f : s.files) {
        t.Line("    " + f.dosName + "  " + std::to_string(f.size) + " bytes  sha256 " + f.sha256 +
               (f.before ? "  (replaced an existing file)" : ""));
    }
}

// Decimal megabytes: 5000000 bytes in 2 s give 2.5. There is no check for zero seconds; both
// callers make sure the time is positive first.
double MegabytesPerSecond(uintmax_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

void PrintSummary(Terminal& t, const Summary& s) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
    t.Line("Summary (" + std::string(seconds) + ", run directory " + s.runDir + ")");
    t.Line("  boot: " + std::string(s.bootOk ? "ok, " : "FAILED, ") + (s.bootFile.empty() ? "-" : s.bootFile));
    // A run that ended before its first question has no commands, and the heading is left out. The
    // file heading is printed even for zero files.
    if (!s.commands.empty()) PrintCommands(t, s);
    PrintFiles(t, s);
    t.Line("  throughput: " + ThroughputText(s.bytesWritten, s.acquisitionSeconds));
    t.Line("  error log: " + Plural(s.errorLog.size(), "line", "lines"));
    for (const std::string& line : s.errorLog) t.Line("    " + line);
    std::string link = "  link: " + std::to_string(s.writeFailures) + " refused writes (at most " +
                       std::to_string(s.maxFailuresOneWrite) + " for one write), " +
                       std::to_string(s.checksumErrors) + " checksum errors";
    // A negative count means requests were not counted, which the JSON shows as null. Zero is a
    // real count and is printed.
    if (s.requests >= 0) link += ", " + std::to_string(s.requests) + " requests from the AI";
    t.Line(link);
    t.Line("  alerts: " + std::to_string(s.alerts.size()));
    for (const AlertReport& a : s.alerts) t.Line("    type " + std::to_string(a.type) + ": " + Indented(a.text, "      "));
    if (s.simulated) {
        t.Line("  simulator: firmware " + s.simState + ", " + Plural(s.mismatches.size(), "mismatch", "mismatches"));
        for (const std::string& m : s.mismatches) t.Line("    " + m);
    }
    // main.cpp derives its exit status from this same list. The JSON file is written after this
    // line is printed, so a failure there shows only on standard error and in the exit status.
    if (s.failures.empty()) {
        t.Line("Result: ok");
    } else {
        std::string reasons;
        for (const std::string& f : s.failures) reasons += (reasons.empty() ? "" : "; ") + f;
        t.Line("Result: FAILED (" + reasons + ")");
    }
    if (!s.nextStep.empty()) t.Line("Next: " + s.nextStep);
}

// Without a positive time, as when the acquisition never began, only the byte count is returned.
// 2500000 bytes in 2 s give "2500000 bytes in 2.00 s, 1.25 MB/s".
std::string ThroughputText(uintmax_t bytes, double seconds) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (seconds <= 0) return text;
    char rate[64];
    snprintf(rate, sizeof rate, " in %.2f s, %.2f MB/s", seconds, MegabytesPerSecond(bytes, seconds));
    return text + rate;
}

std::string IsoUtc(int64_t nanoseconds, bool fraction) {
    int64_t seconds = nanoseconds / 1000000000;
    int64_t rest = nanoseconds % 1000000000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder.
    // Borrowing one second keeps the fraction in 0 to 999999999: -1 ns becomes second -1 and
    // 999999999 ns, which is 23:59:59.999999999 on the last day of 1969.
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    time_t time = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&time, &utc);
    char text[64];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Written over the terminating null that strftime left at this length. Padding to nine digits
    // keeps the place value: 5000000 ns is ".005000000", not ".5000000".
    if (fraction) snprintf(text + length, sizeof text - length, ".%09lld", static_cast<long long>(rest));
    return std::string(text) + "Z";
}

std::string SummaryJson(const Summary& s) {
    using Json = nlohmann::ordered_json;
    // Created as an array because a default Json is null: a run without commands then gives [] and
    // readers can loop without a check. The other lists do the same.
    Json commands = Json::array();
    for (const CommandOutcome& c : s.commands) {
        commands.push_back({{"number", c.number}, {"name", c.name}, {"answered", c.answered},
                            {"status", c.status}, {"text", c.text}});
    }
    Json files = Json::array();
    for (const FileReport& f : s.files) {
        // Stays null for a new file, in step with "replaced" being false.
        Json before = nullptr;
        if (f.before) {
            before = {{"size", f.before->size}, {"modified", IsoUtc(f.before->modified, true)},
                      {"inode", f.before->inode}};
        }
        files.push_back({{"name", f.dosName}, {"path", f.path}, {"size", f.size}, {"sha256", f.sha256},
                         {"replaced", f.before.has_value()}, {"before", std::move(before)}});
    }
    Json alerts = Json::array();
    for (const AlertReport& a : s.alerts) alerts.push_back({{"type", a.type}, {"text", a.text}});
    Json boxes = Json::array();
    for (const BoxReport& b : s.boxes) boxes.push_back({{"caption", b.caption}, {"text", b.text}});
    auto textOrNull = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
    // Null means the settings file could not be read, while an empty object means it was read and
    // held no sections.
    Json ini = nullptr;
    if (s.settings.ini) {
        ini = Json::object();
        for (const IniSection& section : *s.settings.ini) {
            Json entries = Json::object();
            for (const auto& [key, value] : section.entries) entries[key] = value;
            // Assignment by name: if a section name occurs twice, the later section replaces the
            // earlier one whole.
            ini[section.name] = std::move(entries);
        }
    }
    // The byte count is always given; time and rate stay null unless the time is positive, which
    // also keeps the division from zero.
    Json throughput = {{"bytes", s.bytesWritten}, {"seconds", nullptr}, {"mb_per_s", nullptr}};
    if (s.acquisitionSeconds > 0) {
        // Rounded to three decimals: 12.34567 becomes 12346 / 1000, so 12.346.
        throughput["seconds"] = std::round(s.acquisitionSeconds * 1000) / 1000;
        throughput["mb_per_s"] = std::round(MegabytesPerSecond(s.bytesWritten, s.acquisitionSeconds) * 1000) / 1000;
    }
    Json out;
    out["started"] = s.started;
    out["versions"] = {{"tool", s.toolVersion}, {"library", s.version}};
    out["version"] = s.version;
    out["device"] = s.device;
    out["simulated"] = s.simulated;
    out["run_dir"] = s.runDir;
    out["settings"] = {{"device", s.settings.device},
                       {"run_dir", s.settings.runDir},
                       {"firmware", textOrNull(s.settings.firmware)},
                       {"transputer", textOrNull(s.settings.transputer)},
                       {"quiet", s.settings.quiet},
                       {"json", textOrNull(s.settings.json)},
                       {"ai_ini", {{"file", textOrNull(s.settings.iniFile)}, {"values", std::move(ini)}}}};
    out["seconds"] = std::round(s.seconds * 1000) / 1000;  // milliseconds are enough
    out["boot"] = {{"ok", s.bootOk}, {"file", s.bootFile}};
    // The moves empty the local values, so nothing below may read them again.
    out["commands"] = std::move(commands);
    out["files"] = std::move(files);
    out["throughput"] = std::move(throughput);
    out["error_log"] = s.errorLog;
    out["alerts"] = std::move(alerts);
    out["boxes"] = std::move(boxes);
    out["link"] = {{"refused_writes", s.writeFailures},
                   {"most_refusals_one_write", s.maxFailuresOneWrite},
                   {"checksum_errors", s.checksumErrors},
                   {"requests", s.requests >= 0 ? Json(s.requests) : Json(nullptr)}};
    out["device_error"] = textOrNull(s.deviceError);
    out["simulator"] = s.simulated ? Json{{"state", s.simState}, {"mismatches", s.mismatches}} : Json(nullptr);
    out["interrupted"] = s.interrupted;
    out["failures"] = s.failures;
    out["next_step"] = textOrNull(s.nextStep);
    out["ok"] = s.failures.empty();
    // Text from the AI, file names and box texts need not be UTF-8: invalid
    // bytes become U+FFFD rather than an exception.
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace acquire
