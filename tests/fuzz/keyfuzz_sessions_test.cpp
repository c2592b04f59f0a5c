// The keystroke fuzzer's sessions held against the bench's own parser: every option it takes (and
// every disk setting and peer step) is generated, and each session parses as the session says it
// will, so the fuzzer's idea of the options cannot drift from the options.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bench/options.h"
#include "tests/fuzz/keyfuzz_sessions.h"

namespace {

using keyfuzz::Session;

constexpr uint64_t kSeeds = 4000;

// A session's options as argv, its placeholders filled in as the fuzzer fills them.
struct Argv {
    explicit Argv(const Session& s) {
        words.push_back("qs4");
        for (std::string o : s.options) {
            if (const size_t at = o.find("@iscsi"); at != std::string::npos)
                o.replace(at, 6, "iscsi://127.0.0.1:3260/iqn.2026-01.test.qs4:disk/1");
            else if (o.size() > 1 && o[0] == '@')
                o = "/tmp/qs4_keyfuzz_test_" + o.substr(1);
            words.push_back(o);
        }
        for (auto& w : words) argv.push_back(w.data());
    }
    int argc() const { return int(argv.size()); }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// What follows `option` in a session, each time it is given.
std::vector<std::string> values_of(const Session& s, const std::string& option) {
    std::vector<std::string> out;
    for (size_t k = 0; k + 1 < s.options.size(); ++k)
        if (s.options[k] == option) out.push_back(s.options[k + 1]);
    return out;
}

TEST(KeyfuzzSessions, EveryOptionTheParserTakesIsGenerated) {
    std::set<std::string> options, disk_settings, peer_steps, chips;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const Session s = keyfuzz::make_session(seed);
        for (const std::string& o : s.options) {
            if (o == "-h") options.insert("--help");
            else if (o.rfind("--", 0) == 0 && o != "--frobnicate") options.insert(o);  // one unknown on purpose
        }
        if (s.expect != Session::Expect::Runs) continue;  // the values below are the good ones only
        for (const std::string& v : values_of(s, "--disk-opt")) {
            const std::string setting = v.substr(v.find(':') + 1);
            const size_t eq = setting.find('=');
            disk_settings.insert(eq == std::string::npos ? setting : setting.substr(0, eq + 1));
        }
        for (const std::string& v : values_of(s, "--peer-script"))
            for (size_t at = 0; at <= v.size();) {
                const size_t comma = std::min(v.find(',', at), v.size());
                peer_steps.insert(v.substr(at, comma - at));
                at = comma + 1;
            }
        for (const std::string& v : values_of(s, "--chip")) chips.insert(v);
    }
    std::set<std::string> parser_options, parser_settings, parser_steps, parser_chips;
    for (const bench::OptionCompletion& c : bench::option_completions()) {
        parser_options.insert(c.name);
        if (c.name == "--disk-opt") parser_settings.insert(c.words.begin(), c.words.end());
        if (c.name == "--peer-script") parser_steps.insert(c.words.begin(), c.words.end());
        if (c.name == "--chip") parser_chips.insert(c.words.begin(), c.words.end());
    }
    EXPECT_EQ(options, parser_options);
    EXPECT_EQ(disk_settings, parser_settings);
    EXPECT_EQ(peer_steps, parser_steps);
    for (const std::string& chip : parser_chips) EXPECT_TRUE(chips.count(chip)) << chip;
}

TEST(KeyfuzzSessions, EachSessionParsesAsItSays) {
    size_t counts[4] = {};
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const Session s = keyfuzz::make_session(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ++counts[int(s.expect)];
        Argv a(s);
        bench::BenchConfig config;
        const bench::OptionsResult r = bench::parse_options(a.argc(), a.argv.data(), config);
        switch (s.expect) {
            case Session::Expect::Runs:
            case Session::Expect::OutputClash:
                EXPECT_TRUE(r.ok && !r.help && !r.version) << r.error;
                break;
            case Session::Expect::Help:
                EXPECT_TRUE(r.ok && (r.help || r.version)) << r.error;
                break;
            case Session::Expect::BadOption:
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
                break;
        }
        if (!r.ok) continue;
        // The outputs on files of their own, but where a clash is asked for.
        std::vector<std::string> files = {config.trace_path, config.vcd_path, config.summary_path, config.report_path};
        for (const bench::BoardConfig& b : config.boards) files.push_back(b.screen_path);
        std::set<std::string> distinct;
        size_t named = 0;
        for (const std::string& f : files)
            if (!f.empty()) {
                ++named;
                distinct.insert(f);
            }
        EXPECT_EQ(distinct.size() < named, s.expect == Session::Expect::OutputClash);
        if (s.twice) {
            EXPECT_TRUE(config.has_start_time && !config.trace_path.empty() && !s.iscsi);
        }
    }
    // Each kind of session is there, the runs most of all.
    EXPECT_GT(counts[int(Session::Expect::Runs)], kSeeds * 3 / 4);
    for (const size_t n : counts) EXPECT_GT(n, 10u);
}

TEST(KeyfuzzSessions, BoardKeysComeBackFromTheParserAsTheyWere) {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += char(c);
    Session s;
    s.options = {"--board", "--board-keys", keyfuzz::escape_board_keys(every_byte)};
    Argv a(s);
    bench::BenchConfig config;
    const bench::OptionsResult r = bench::parse_options(a.argc(), a.argv.data(), config);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(config.boards.size(), 1u);
    EXPECT_EQ(config.boards[0].keys, every_byte);
}

}  // namespace
