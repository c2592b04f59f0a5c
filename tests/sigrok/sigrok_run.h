// The project's SCSI protocol decoder (tools/sigrok/scsi) run by sigrok-cli on a VCD file, its
// annotations read back from sigrok-cli's JSON trace: row, text and start time of each.
//
// This Debian's sigrok-cli may abort while it exits after a Python decoder has run (its Python
// runtime finds a reference missing as it shuts down). Its output is whole by then: a run counts when
// sigrok-cli ended normally, or aborted in that shutdown with the trace closed; any message of the
// decoding library on the standard error is a failure.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/program_run.h"
#include "tests/text_match.h"

namespace sigrok_test {

// Runs `command` through the shell; its exit status as waitpid gives it.
inline int shell(const std::string& command) { return std::system(command.c_str()); }

using qs4::testing::shell_quoted;

inline bool have_sigrok_cli() { return shell("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// A directory of its own for a test's files, removed with everything in it.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/qs4_sigrokXXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

struct Annotation {
    uint64_t ns = 0;  // start (the bench's and the tests' files have 1 ns samples)
    std::string row;  // "phases", "bytes", "items", "warnings"
    std::string text;
};

struct Decoded {
    std::vector<Annotation> annotations;
    std::string failure;  // empty when sigrok-cli ran and its output is whole
    std::string stdout_text;

    std::vector<std::string> row(const std::string& name) const {
        std::vector<std::string> out;
        for (const Annotation& a : annotations)
            if (a.row == name) out.push_back(a.text);
        return out;
    }
    std::vector<Annotation> row_annotations(const std::string& name) const {
        std::vector<Annotation> out;
        for (const Annotation& a : annotations)
            if (a.row == name) out.push_back(a);
        return out;
    }
};

// The decoder's rows by the names sigrok-cli's trace gives them.
inline std::string row_id(const std::string& trace_name) {
    if (trace_name == "Bus phases") return "phases";
    if (trace_name == "Bytes") return "bytes";
    if (trace_name == "Commands, messages, status") return "items";
    if (trace_name == "Warnings") return "warnings";
    return trace_name;
}

// sigrok-cli's result: `failure` says why it does not count.
inline std::string judge_run(int status, const std::string& err, bool output_whole) {
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Run through the shell, an abort shows as the shell's status 128 + SIGABRT or as the signal.
    const bool aborted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT);
    if (err.find("srd:") != std::string::npos || err.find("Traceback") != std::string::npos)
        return "the decoding library reported:\n" + err;
    if (!output_whole) return "sigrok-cli's trace is not whole:\n" + err;
    if (exited) return "";
    if (aborted && err.find("Fatal Python error") != std::string::npos && err.find("finalizing") != std::string::npos)
        return "";
    return "sigrok-cli failed (status " + std::to_string(status) + "):\n" + err;
}

// Runs the decoder on `vcd` with `options` (as after "scsi:"); its files go to `out_dir`.
inline Decoded decode(const std::string& vcd, const std::string& options, const std::string& out_dir) {
    Decoded d;
    const std::string out = out_dir + "/sigrok.json", err = out_dir + "/sigrok.err";
    const std::string pd = options.empty() ? "scsi" : "scsi:" + options;
    const int status = shell("SIGROKDECODE_DIR=" + shell_quoted(QS4_SIGROK_DECODERS) + " sigrok-cli -I vcd -i " + shell_quoted(vcd) +
                             " -P " + shell_quoted(pd) + " --protocol-decoder-jsontrace >" + shell_quoted(out) + " 2>" +
                             shell_quoted(err) + " </dev/null");
    d.stdout_text = text_match::read_file(out);
    const std::string err_text = text_match::read_file(err);
    const nlohmann::json trace = nlohmann::json::parse(d.stdout_text, nullptr, false);
    const bool whole = !trace.is_discarded() && trace.contains("traceEvents");
    d.failure = judge_run(status, err_text, whole);
    if (!whole) return d;
    for (const auto& e : trace["traceEvents"]) {
        if (e.value("ph", "") != "B") continue;
        d.annotations.push_back(
            {uint64_t(std::llround(e.value("ts", 0.0) * 1000.0)), row_id(e.value("tid", "")), e.value("name", "")});
    }
    return d;
}

}  // namespace sigrok_test
