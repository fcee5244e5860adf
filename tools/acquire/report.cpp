#include "report.h"

#include <cstdio>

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

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // Bytes outside ASCII are shown as code points of their own value,
                    // so any text from the AI stays valid JSON.
                    char escape[8];
                    snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {

std::string JsonStrings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
    return out + "]";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string SummaryJson(const Summary& s) {
    std::string out = "{\n";
    out += "  \"device\": " + JsonString(s.device) + ",\n";
    out += "  \"simulated\": " + std::string(Bool(s.simulated)) + ",\n";
    out += "  \"run_dir\": " + JsonString(s.runDir) + ",\n";
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
    out += "  \"seconds\": " + std::string(seconds) + ",\n";
    out += "  \"boot\": {\"ok\": " + std::string(Bool(s.bootOk)) + ", \"file\": " + JsonString(s.bootFile) + "},\n";
    out += "  \"commands\": [";
    for (size_t i = 0; i < s.commands.size(); ++i) {
        const CommandOutcome& c = s.commands[i];
        out += std::string(i ? "," : "") + "\n    {\"number\": " + std::to_string(c.number) +
               ", \"name\": " + JsonString(c.name) + ", \"answered\": " + Bool(c.answered) +
               ", \"status\": " + std::to_string(c.status) + ", \"text\": " + JsonString(c.text) + "}";
    }
    out += s.commands.empty() ? "],\n" : "\n  ],\n";
    out += "  \"files\": [";
    for (size_t i = 0; i < s.files.size(); ++i) {
        const FileReport& f = s.files[i];
        out += std::string(i ? "," : "") + "\n    {\"name\": " + JsonString(f.dosName) + ", \"path\": " +
               JsonString(f.path) + ", \"size\": " + std::to_string(f.size) + ", \"sha256\": " +
               JsonString(f.sha256) + "}";
    }
    out += s.files.empty() ? "],\n" : "\n  ],\n";
    out += "  \"error_log\": " + JsonStrings(s.errorLog) + ",\n";
    out += "  \"alerts\": [";
    for (size_t i = 0; i < s.alerts.size(); ++i) {
        out += std::string(i ? ", " : "") + "{\"type\": " + std::to_string(s.alerts[i].type) +
               ", \"text\": " + JsonString(s.alerts[i].text) + "}";
    }
    out += "],\n";
    out += "  \"link\": {\"refused_writes\": " + std::to_string(s.writeFailures) +
           ", \"most_refusals_one_write\": " + std::to_string(s.maxFailuresOneWrite) +
           ", \"checksum_errors\": " + std::to_string(s.checksumErrors) +
           ", \"requests\": " + (s.requests >= 0 ? std::to_string(s.requests) : "null") + "},\n";
    if (s.simulated) {
        out += "  \"simulator\": {\"state\": " + JsonString(s.simState) + ", \"mismatches\": " +
               JsonStrings(s.mismatches) + "},\n";
    } else {
        out += "  \"simulator\": null,\n";
    }
    out += "  \"interrupted\": " + std::string(Bool(s.interrupted)) + ",\n";
    out += "  \"failures\": " + JsonStrings(s.failures) + ",\n";
    out += "  \"ok\": " + std::string(Bool(s.failures.empty())) + "\n}\n";
    return out;
}

}  // namespace acquire
