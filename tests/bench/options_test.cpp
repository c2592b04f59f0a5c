// The bench options: every setting lands in the bench configuration; a bad one gives one line that
// names the option.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace bench {
namespace {

OptionsResult parse(std::vector<std::string> args, BenchConfig& config) {
    args.insert(args.begin(), "qs4");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(int(argv.size()), argv.data(), config);
}

struct GoodCase {
    std::vector<std::string> args;
    std::function<bool(const BenchConfig&)> holds;
};

TEST(Options, EachSettingLandsInTheConfiguration) {
    const GoodCase cases[] = {
        {{}, [](const BenchConfig& c) { return c.chip.revision == 0x11 && c.disks.size() == 2 && c.peer.present; }},
        {{"--chip", "a2"}, [](const BenchConfig& c) { return c.chip.revision == 0xA2; }},
        {{"--chip=91"}, [](const BenchConfig& c) { return c.chip.revision == 0x91; }},
        {{"--fifo-stuck", "3:1"},
         [](const BenchConfig& c) { return c.chip.faults.fifo_bit_stuck == 3 && c.chip.faults.fifo_bit_stuck_value == 1; }},
        {{"--fifo-count-off", "-1"}, [](const BenchConfig& c) { return c.chip.faults.fifo_count_offset == -1; }},
        {{"--counter-stuck", "15:0"}, [](const BenchConfig& c) { return c.chip.faults.counter_bit_stuck == 15; }},
        {{"--no-disk", "2"}, [](const BenchConfig& c) { return c.disks.size() == 1 && c.disks[0].id == 0; }},
        {{"--disk", "5", "--disk", "5"}, [](const BenchConfig& c) { return c.disks.size() == 3 && c.disks[2].id == 5; }},
        {{"--disk-opt", "2:reject-sdtr", "--disk-opt", "2:min-period=250", "--disk-opt", "0:capacity=100"},
         [](const BenchConfig& c) {
             return c.disks[1].reject_sdtr && c.disks[1].min_period_ns == 250 && c.disks[0].capacity_blocks == 100;
         }},
        {{"--disk-opt", "0:max-offset=8", "--disk-opt", "0:parity-fault"},
         [](const BenchConfig& c) { return c.disks[0].max_offset == 8 && c.disks[0].parity_fault; }},
        {{"--disk-opt", "0:reject-below=225"}, [](const BenchConfig& c) { return c.disks[0].reject_sdtr_below_ns == 225; }},
        {{"--no-peer"}, [](const BenchConfig& c) { return !c.peer.present; }},
        {{"--peer-id", "7", "--peer-gap", "50", "--peer-sdtr", "100:8"},
         [](const BenchConfig& c) {
             return c.peer.id == 7 && c.peer.gap_ns == 50'000 && c.peer.sdtr_period_ns == 100 && c.peer.sdtr_offset == 8;
         }},
        {{"--peer-script", "sdtr,tur,aa"},
         [](const BenchConfig& c) {
             return c.peer.script ==
                    std::vector<PeerStep>{PeerStep::Sdtr, PeerStep::TestUnitReady, PeerStep::CaseAA};
         }},
        {{"--trace", "/tmp/bus.txt"}, [](const BenchConfig& c) { return c.trace_path == "/tmp/bus.txt"; }},
    };
    for (const auto& c : cases) {
        BenchConfig config;
        const OptionsResult r = parse(c.args, config);
        const std::string line = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_TRUE(r.ok) << line << ": " << r.error;
        EXPECT_FALSE(r.help) << line;
        EXPECT_TRUE(c.holds(config)) << line;
    }
}

TEST(Options, HelpIsRecognisedAndListsTheOptions) {
    BenchConfig config;
    EXPECT_TRUE(parse({"--help"}, config).help);
    for (const char* name : {"--chip", "--fifo-stuck", "--disk-opt", "--peer-script", "--trace"})
        EXPECT_NE(options_help().find(name), std::string::npos) << name;
}

TEST(Options, BadInputGivesOneLineNamingTheOption) {
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},          {"--chip"},           {"--chip", "zz"},          {"--chip", "100"},
        {"--fifo-stuck", "8:1"},   {"--fifo-stuck", "3"}, {"--fifo-stuck", "3:2"},  {"--counter-stuck", "16:0"},
        {"--fifo-count-off", "x"}, {"--no-disk", "8"},   {"--disk-opt", "4:never-disconnect"},
        {"--disk-opt", "0:bogus"}, {"--disk-opt", "0:max-offset=16"}, {"--disk-opt", "0:capacity="},
        {"--peer-id", "-1"},       {"--peer-sdtr", "200"}, {"--peer-script", "tur,nope"},
        {"--peer-script", ""},     {"--no-peer=1"},      {"--trace", ""},
    };
    for (const auto& args : cases) {
        BenchConfig config;
        const OptionsResult r = parse(args, config);
        EXPECT_FALSE(r.ok) << args[0];
        EXPECT_NE(r.error.find(args[0].substr(0, args[0].find('='))), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace bench
