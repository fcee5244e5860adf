#include "report.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "terminal.h"

namespace acquire {
namespace {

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
            line += "no result";
        } else if (c.status == -7) {
            line += "timed out";
        } else {
            line += "status " + std::to_string(c.status);
        }
        if (!c.text.empty()) line += "\n        " + Indented(c.text, "        ");
        t.Line(line);
    }
}

void PrintFiles(Terminal& t, const Summary& s) {
    t.Line("  files written: " + std::to_string(s.files.size()));
    for (const FileReport& f : s.files) {
        t.Line("    " + f.dosName + "  " + std::to_string(f.size) + " bytes  sha256 " + f.sha256);
    }
}

}  // namespace

void PrintSummary(Terminal& t, const Summary& s) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
    t.Line("Summary (" + std::string(seconds) + ", run directory " + s.runDir + ")");
    t.Line("  boot: " + std::string(s.bootOk ? "ok, " : "FAILED, ") + (s.bootFile.empty() ? "-" : s.bootFile));
    if (!s.commands.empty()) PrintCommands(t, s);
    PrintFiles(t, s);
    t.Line("  error log: " + Plural(s.errorLog.size(), "line", "lines"));
    for (const std::string& line : s.errorLog) t.Line("    " + line);
    std::string link = "  link: " + std::to_string(s.writeFailures) + " refused writes (at most " +
                       std::to_string(s.maxFailuresOneWrite) + " for one write), " +
                       std::to_string(s.checksumErrors) + " checksum errors";
    if (s.requests >= 0) link += ", " + std::to_string(s.requests) + " requests from the AI";
    t.Line(link);
    t.Line("  alerts: " + std::to_string(s.alerts.size()));
    for (const AlertReport& a : s.alerts) t.Line("    type " + std::to_string(a.type) + ": " + Indented(a.text, "      "));
    if (s.simulated) {
        t.Line("  simulator: firmware " + s.simState + ", " + Plural(s.mismatches.size(), "mismatch", "mismatches"));
        for (const std::string& m : s.mismatches) t.Line("    " + m);
    }
    if (s.failures.empty()) {
        t.Line("Result: ok");
    } else {
        std::string reasons;
        for (const std::string& f : s.failures) reasons += (reasons.empty() ? "" : "; ") + f;
        t.Line("Result: FAILED (" + reasons + ")");
    }
}

std::string SummaryJson(const Summary& s) {
    using Json = nlohmann::ordered_json;
    Json commands = Json::array();
    for (const CommandOutcome& c : s.commands) {
        commands.push_back({{"number", c.number}, {"name", c.name}, {"answered", c.answered},
                            {"status", c.status}, {"text", c.text}});
    }
    Json files = Json::array();
    for (const FileReport& f : s.files) {
        files.push_back({{"name", f.dosName}, {"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    }
    Json alerts = Json::array();
    for (const AlertReport& a : s.alerts) alerts.push_back({{"type", a.type}, {"text", a.text}});
    Json out;
    out["version"] = s.version;
    out["device"] = s.device;
    out["simulated"] = s.simulated;
    out["run_dir"] = s.runDir;
    out["seconds"] = std::round(s.seconds * 1000) / 1000;  // milliseconds are enough
    out["boot"] = {{"ok", s.bootOk}, {"file", s.bootFile}};
    out["commands"] = std::move(commands);
    out["files"] = std::move(files);
    out["error_log"] = s.errorLog;
    out["alerts"] = std::move(alerts);
    out["link"] = {{"refused_writes", s.writeFailures},
                   {"most_refusals_one_write", s.maxFailuresOneWrite},
                   {"checksum_errors", s.checksumErrors},
                   {"requests", s.requests >= 0 ? Json(s.requests) : Json(nullptr)}};
    out["simulator"] = s.simulated ? Json{{"state", s.simState}, {"mismatches", s.mismatches}} : Json(nullptr);
    out["interrupted"] = s.interrupted;
    out["failures"] = s.failures;
    out["ok"] = s.failures.empty();
    // Text from the AI, file names and box texts need not be UTF-8: invalid
    // bytes become U+FFFD rather than an exception.
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace acquire
