/*
 * Turns the pass results into the soak's two result files and the program's raw output into plain
 * screen lines. JUnit cases go to a temporary file as the passes end, because the suite's start
 * tag carries totals known only at the end; finish then writes that head to the result file and
 * copies the cases in behind it. The JSON side holds a limited number of failed passes in memory
 * until its own finish. The JUnit writer has to be opened before it takes passes.
 */
#include "tests/soak/soak_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tinyxml2.h>

#include "host/screen.h"

namespace soak {

namespace {

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

// `text` as XML 1.0 can carry it: control characters other than tab and line break, and bytes that
// are not UTF-8 (a file name, a key given to a board), become U+FFFD.
std::string xml_text(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size();) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x80) {
            if (c >= 0x20 || c == '\t' || c == '\n') out.push_back(char(c));
            else out += kReplacement;
            ++k;
            continue;
        }
        // The length a lead byte announces, and the smallest code point of that length.
        const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool valid = length != 0 && k + length <= text.size();
        // Takes the lead byte's payload bits; each continuation byte then adds six. For E2 82 AC,
        // 0xE2 & 0x0F is 2, the second byte makes it 0x82 and the third 0x20AC.
        uint32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        for (size_t n = 1; valid && n < length; ++n) {
            const auto cont = static_cast<unsigned char>(text[k + n]);
            valid = (cont & 0xC0) == 0x80;
            code = (code << 6) | (cont & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates, U+FFFE, U+FFFF and values
        // above U+10FFFF. Two-byte forms need no test, as the lead bytes C0 and C1 already gave
        // length 0.
        if (valid) valid = (length != 3 || (code >= 0x800 && (code < 0xD800 || code > 0xDFFF) && code != 0xFFFE &&
                                            code != 0xFFFF)) &&
                           (length != 4 || (code >= 0x10000 && code <= 0x10FFFF));
        if (valid) {
            out.append(text.substr(k, length));
            k += length;
        } else {
            out += kReplacement;
            // Skips one byte only, so that good text right after a broken sequence survives: E2 41
            // becomes U+FFFD and then 'A'.
            ++k;
        }
    }
    return out;
}

constexpr int kCaseDepth = 2;  // testsuites > testsuite > testcase

}  // namespace

// Gives the table's own pointer, not one into the text, or null when no case begins here. The
// title has to be followed by " .", so a mere mention of it elsewhere does not start a case.
const char* case_title(std::string_view text) {
    while (text.starts_with('\n')) text.remove_prefix(1);
    for (const char* title : kCaseTitles) {
        const std::string_view t = title;
        if (text.starts_with(t) && text.substr(t.size()).starts_with(" .")) return title;
    }
    return nullptr;
}

std::string screen_text(std::string_view text) {
    const std::string page = qs4::render_page(text);
    // These are views into page, which must stay unchanged until they are joined below.
    std::vector<std::string_view> lines;
    for (std::string_view rest = page;;) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        while (line.ends_with(' ')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Blank lines go from both ends but stay in the middle. A page of blanks leaves first equal to
    // last and gives an empty string.
    size_t first = 0, last = lines.size();
    while (first < last && lines[first].empty()) ++first;
    while (last > first && lines[last - 1].empty()) --last;
    std::string out;
    for (size_t k = first; k < last; ++k) {
        if (k > first) out += '\n';
        out += lines[k];
    }
    return out;
}

JunitWriter::JunitWriter() = default;

JunitWriter::~JunitWriter() {
    // The printer writes to body_, so it goes before that stream is closed.
    body_printer_.reset();
    if (body_) std::fclose(body_);
    if (out_) std::fclose(out_);
}

// An empty string means success. When the temporary file cannot be made, out_ stays open until the
// destructor closes it.
std::string JunitWriter::open(const std::string& path) {
    path_ = path;
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) return std::strerror(errno);
    body_ = std::tmpfile();
    if (!body_) return std::string("a temporary file for the test cases: ") + std::strerror(errno);
    body_printer_ = std::make_unique<tinyxml2::XMLPrinter>(body_, false, kCaseDepth);
    return {};
}

void JunitWriter::add(const PassResult& pass) {
    if (!body_printer_) return;
    tinyxml2::XMLPrinter& p = *body_printer_;
    const std::string classname = "pass " + std::to_string(pass.pass);
    for (const CaseResult& c : pass.cases) {
        // The printer starts its first element without a line break: give it the one the others get.
        if (tests_ == 0) std::fputc('\n', body_);
        ++tests_;
        p.OpenElement("testcase");
        p.PushAttribute("classname", classname.c_str());
        p.PushAttribute("name", xml_text(c.name).c_str());
        p.PushAttribute("time", seconds_text(c.wall_s).c_str());
        if (c.failed) {
            ++failures_;
            p.OpenElement("failure");
            p.PushAttribute("message", xml_text(c.message).c_str());
            p.PushAttribute("type", "automatic test case failed");
            p.PushText(xml_text(c.screen).c_str());
            p.CloseElement();
        }
        p.CloseElement();
    }
}

std::string JunitWriter::finish(const RunSummary& run) {
    if (!out_) return "not open";
    // Cases may still sit in the stream's buffer. A failed write, on a full disk say, ends the
    // work here, before the head is written.
    if (std::fflush(body_) != 0 || std::ferror(body_)) return std::string("the temporary file: ") + std::strerror(errno);
    const std::string tests = std::to_string(tests_), failures = std::to_string(failures_);
    const std::string time = seconds_text(run.wall_s);
    tinyxml2::XMLPrinter head(out_);
    head.PushHeader(false, true);
    head.OpenElement("testsuites");
    head.PushAttribute("name", "qs4_soak");
    head.PushAttribute("tests", tests.c_str());
    head.PushAttribute("failures", failures.c_str());
    head.PushAttribute("errors", "0");
    head.PushAttribute("time", time.c_str());
    head.OpenElement("testsuite");
    head.PushAttribute("name", "QS420 automatic test");
    head.PushAttribute("tests", tests.c_str());
    head.PushAttribute("failures", failures.c_str());
    head.PushAttribute("errors", "0");
    head.PushAttribute("skipped", "0");
    head.PushAttribute("time", time.c_str());
    head.PushAttribute("timestamp", xml_text(run.started).c_str());
    head.OpenElement("properties");
    std::string options;
    for (const std::string& o : run.bench_options) options += (options.empty() ? "" : " ") + o;
    const std::pair<const char*, std::string> properties[] = {
        {"passes", std::to_string(run.passes)},
        {"passes requested", std::to_string(run.passes_requested)},
        {"failed passes", std::to_string(run.failed)},
        {"interrupted", run.interrupted ? "yes" : "no"},
        {"bench time s", seconds_text(run.bench_s)},
        {"bench options", options},
    };
    for (const auto& [name, value] : properties) {
        head.OpenElement("property");
        head.PushAttribute("name", name);
        head.PushAttribute("value", xml_text(value).c_str());
        head.CloseElement();
    }
    head.CloseElement();  // properties: the suite's start tag is closed, the cases follow as they are
    // The stream was written until now and has to be repositioned before it is read. This also
    // clears its error flag, so the check for failed writes has to come earlier.
    std::rewind(body_);
    char buf[65536];
    // Goes straight to out_, behind what head has printed to the same stream. The printer does not
    // know of these lines; its two open elements still match the two closes below.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, body_)) > 0;) std::fwrite(buf, 1, n, out_);
    head.CloseElement();  // testsuite
    head.CloseElement();  // testsuites
    const bool written = std::fflush(out_) == 0 && !std::ferror(out_) && !std::ferror(body_);
    // Saved at once, as fclose may change errno; the return below picks this one when the writing
    // failed and the later one when only the close did.
    const int error = errno;
    const bool closed = std::fclose(out_) == 0;
    // Keeps the destructor from closing the stream again and makes a second finish return "not
    // open".
    out_ = nullptr;
    if (!written || !closed) return std::strerror(written ? errno : error);
    return {};
}

void JsonSummary::add(const PassResult& pass) {
    if (!pass.failed) return;
    // Bounds the memory of a long run with many failures: passes beyond the limit are only
    // counted, and the summary gives that count.
    if (failures_.size() >= kFailuresKept) {
        ++not_kept_;
        return;
    }
    nlohmann::ordered_json cases = nlohmann::ordered_json::array();
    // The list can stay empty, as a pass also fails through a stuck wait with no failed case.
    for (const CaseResult& c : pass.cases)
        if (c.failed) cases.push_back({{"name", c.name}, {"message", c.message}});
    failures_.push_back({{"pass", pass.pass}, {"cases", cases}, {"screen", pass.screen}});
}

// A wall time of zero gives null as the passes per second, which avoids a division by zero.
nlohmann::ordered_json JsonSummary::finish(const RunSummary& run) const {
    return {
        {"passes", run.passes},
        {"passes_requested", run.passes_requested},
        {"failed", run.failed},
        {"interrupted", run.interrupted},
        {"bench_time_s", run.bench_s},
        {"wall_time_s", run.wall_s},
        {"passes_per_second", run.wall_s > 0 ? nlohmann::ordered_json(double(run.passes) / run.wall_s) : nlohmann::ordered_json()},
        {"max_resident_kib", run.max_resident_kib},
        {"started", run.started},
        {"bench", {{"options", run.bench_options}, {"settings", run.settings}}},
        {"failures", failures_},
        {"failures_not_kept", not_kept_},
    };
}

}  // namespace soak
