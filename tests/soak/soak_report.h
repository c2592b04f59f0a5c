// What the soak makes of the automatic test's screens: each pass cut into its test cases with their
// verdicts, and the results written for a test lab's tools: JUnit XML (one test case per automatic-test
// case and pass) and a JSON summary.
//
// A case begins where its title is printed ("Testing FIFO ....", "Initiator Asynchronous test ....")
// and ends at the next title or at the end of the pass. It failed when the driver's failure prompt
// followed it (the driver prints the prompt exactly when the case left test_error set), or when its
// text says FAIL or ERROR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tinyxml2 {
class XMLPrinter;
}

namespace soak {

// The titles of the automatic test's cases, in the order a pass runs them (the last one only on the
// chip revisions that have the misaligned scatter read).
inline constexpr const char* kCaseTitles[] = {
    "Testing FIFO",
    "Testing Transfer Counter",
    "Initiator Asynchronous test",
    "DMA the CDB Test",
    "Odd Byte and Misaligned Boundary Test",
    "Initiator Synchronous test",
    "Misaligned Scatter/Gather",
};

// The title of the case that `text` (one printf of the program) begins, or null.
const char* case_title(std::string_view text);

// What `text` (the program's output since a clear screen) leaves on the card's screen: tabs expanded,
// column 80 wrapped, backspaces and carriage returns overwriting in place, each line without its
// trailing blanks, leading and trailing empty lines dropped.
std::string screen_text(std::string_view text);

struct CaseResult {
    std::string name;
    bool failed = false;
    std::string message;  // failed: the last line of its verdict
    std::string screen;   // failed: its lines on the screen, from its title on
    double wall_s = 0;
    double bench_s = 0;
};

struct PassResult {
    uint64_t pass = 0;  // 1 for the first
    bool failed = false;
    std::vector<CaseResult> cases;
    std::string screen;  // failed: the whole pass as the screen showed it
};

// The run as a whole, for the heads of the result files.
struct RunSummary {
    uint64_t passes = 0;
    uint64_t passes_requested = 0;
    uint64_t failed = 0;
    bool interrupted = false;  // a signal ended the run: the passes done so far
    double bench_s = 0;
    double wall_s = 0;
    long max_resident_kib = 0;
    std::string started;  // local date and time, ISO 8601
    std::vector<std::string> bench_options;
    nlohmann::ordered_json settings;  // the bench's, as bench::settings_json gives them
};

// JUnit XML, written as the passes come: the test cases go to a temporary file at once, and finish()
// puts the head with the counts in front of them, so memory stays flat however long the run.
class JunitWriter {
public:
    JunitWriter();
    ~JunitWriter();
    JunitWriter(const JunitWriter&) = delete;
    JunitWriter& operator=(const JunitWriter&) = delete;

    // Creates (or empties) the file now, so that one that cannot be written stops the soak before it
    // runs. The reason when it cannot, else empty.
    std::string open(const std::string& path);
    bool is_open() const { return out_ != nullptr; }
    void add(const PassResult& pass);
    // Writes the whole file; the reason when that fails, else empty.
    std::string finish(const RunSummary& run);

private:
    std::string path_;
    std::FILE* out_ = nullptr;
    std::FILE* body_ = nullptr;
    std::unique_ptr<tinyxml2::XMLPrinter> body_printer_;
    uint64_t tests_ = 0;
    uint64_t failures_ = 0;
};

// The JSON summary: the run's figures, the bench settings and the screens of the failed passes (the
// first kFailuresKept of them; the rest are counted).
class JsonSummary {
public:
    static constexpr size_t kFailuresKept = 100;
    void add(const PassResult& pass);
    nlohmann::ordered_json finish(const RunSummary& run) const;

private:
    nlohmann::ordered_json failures_ = nlohmann::ordered_json::array();
    uint64_t not_kept_ = 0;
};

}  // namespace soak
