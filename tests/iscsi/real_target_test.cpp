// The program on the bench against a real SCSI target: a bench disk whose commands run on tgtd over
// iSCSI (tests/iscsi/tgt_target.h). Every command goes through the program and the cable as with a
// simulated disk; what the writes put on the target is checked in its backing file, and what the
// reads bring back was put there around the target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench.h"
#include "bench/report_json.h"
#include "bench/bench_error.h"
#include "bench/iscsi_unit.h"
#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/iscsi/tgt_target.h"
#include "tests/program/bench_rig.h"
#include "tests/program/settled_bench.h"
#include "tests/program_run.h"
#include "tests/text_match.h"

namespace qs4::testing {
namespace {

constexpr int kDiskId = 0;  // the program's target ID on entry
constexpr uint64_t kBlock = 512;
constexpr const char* kPrompt = "space bar to continue or q to quit";

std::vector<uint8_t> pattern(uint8_t start, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t(start + k);
    return v;
}

std::string pass_count_line(unsigned long n) {
    char line[64];
    std::snprintf(line, sizeof line, "\n\npass count      = %12lu d", n);
    return line;
}

// The bench behind the test host; can act on the bench between two port accesses of the program
// (to pull the plug on the target at a chosen moment).
class WatchedBench : public SettledBench {
public:
    explicit WatchedBench(bench::Bench& b) : SettledBench(b) {}
    // Every port access comes through here: no direct route past io_write.
    qs4::Host::PortRoute port_route() override { return {}; }
    void io_write(uint16_t port, uint8_t value) override {
        SettledBench::io_write(port, value);
        if (when_ && when_()) {
            when_ = nullptr;
            act_();
        }
    }
    void once(std::function<bool()> when, std::function<void()> act) {
        when_ = std::move(when);
        act_ = std::move(act);
    }
    bool fired() const { return !when_; }

private:
    std::function<bool()> when_;
    std::function<void()> act_;
};

class RealTarget : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tgt.running()); }

    // The standard cable with the real target at the program's ID, where the peer initiator would sit
    // (a real target starts no commands of its own): no peer, as with --no-peer.
    bench::BenchConfig config() const {
        bench::BenchConfig c;
        c.disks = {bench::DiskConfig{.id = kDiskId, .iscsi_url = tgt.url()}, bench::DiskConfig{.id = 2}};
        c.peer.present = false;
        return c;
    }
    // The rig on `c`, ports unlogged; an hour of bench time ends any run.
    void build(const bench::BenchConfig& c) {
        rig = std::make_unique<Rig>(c, RigSetup{.log_ports = false, .deadline_ns = 3'600'000'000'000});
        b = &rig->b;
        p = &rig->p;
        h = &rig->h;
        q = &rig->q;
    }
    void build() { build(config()); }

    template <typename F>
    void run(F f) {
        rig->run(f);
    }
    void menu(const std::string& keys) { rig->menu(keys); }
    void entry(void (Qs4::*e)(), const std::string& keys) { rig->entry(e, keys); }
    const std::string& out() const { return rig->out(); }
    bool clean() const { return rig->clean(); }
    void fill(const std::vector<uint8_t>& data, int at = 0) { rig->fill(data, at); }
    std::vector<uint8_t> buffer(int from, size_t n) const { return rig->buffer(from, int(n)); }
    bool ended_waiting() const { return rig->ended_waiting; }
    bench::IscsiUnit& unit() { return dynamic_cast<bench::IscsiUnit&>(b->disk(kDiskId)->unit()); }

    using Rig = BasicRig<WatchedBench>;
    TgtTarget tgt;
    std::unique_ptr<Rig> rig;
    // The rig's parts.
    bench::Bench* b = nullptr;
    WatchedBench* p = nullptr;
    TestHost* h = nullptr;
    Qs4* q = nullptr;
};

TEST_F(RealTarget, ConnectsAndReadsTheCapacity) {
    build();
    EXPECT_EQ(unit().block_size(), 512u);
    EXPECT_EQ(unit().capacity_blocks(), TgtTarget::kBackingBytes / kBlock);
    EXPECT_TRUE(unit().available());
    EXPECT_EQ(unit().counts().sent, 0u) << "the connection's own commands are not the program's";
}

TEST_F(RealTarget, TestUnitReadyAndRequestSense) {
    build();
    for (char verbose : {'y', 'n'}) {
        q->parms.detail = verbose;
        h->clear_transcript();
        menu("0\n");
        EXPECT_TRUE(clean()) << out();
        h->clear_transcript();
        for (int k = 0; k < 18; ++k) q->pokeb(q->dmabyte + k, 0xEE);
        menu("3\n");
        EXPECT_TRUE(clean()) << out();
        EXPECT_NE(out().find("extended reply"), std::string::npos) << out();
        // Fixed-format sense, current error, NO SENSE, 18 bytes in all.
        std::vector<uint8_t> none(18, 0);
        none[0] = 0x70;
        none[7] = 10;
        EXPECT_EQ(buffer(0, 18), none);
    }
    EXPECT_EQ(unit().counts().sent, 4u);
    EXPECT_EQ(unit().counts().good, 4u);
}

// Write (6) and (10) through the program land on the target's medium; Read (6) and (10) bring back
// what was put in the backing file behind the target's back.
TEST_F(RealTarget, WritesLandOnTheTargetAndReadsBringItsDataBack) {
    build();
    q->parms.detail = 'n';
    q->parms.blkcount = 2;
    q->load_regs();
    const uint64_t at = 256 * kBlock;  // the menu's commands address block 256
    struct Case {
        const char* write;
        const char* read;
        char dma;
        uint8_t start;
    } cases[] = {{"a\n", "8\n", 'y', 0x30}, {"2a\n", "28\n", 'y', 0x41}, {"a\n", "28\n", 'n', 0x52},
                 {"2a\n", "8\n", 'n', 0x63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.write << c.read << " DMA " << c.dma);
        q->parms.DMA = c.dma;
        fill(pattern(c.start, 1024));
        h->clear_transcript();
        menu(c.write);
        EXPECT_TRUE(clean()) << out();
        EXPECT_EQ(tgt.read_backing(at, 1024), pattern(c.start, 1024));

        const std::vector<uint8_t> behind = pattern(uint8_t(c.start ^ 0xA5), 1024);
        tgt.write_backing(at, behind);
        fill(std::vector<uint8_t>(1024, 0));
        menu(c.read);
        EXPECT_TRUE(clean()) << out();
        EXPECT_EQ(buffer(0, 1024), behind);
    }
    EXPECT_EQ(unit().counts().check, 0u);
}

// The DMA CDB commands address block 123456h, with and without ATN.
TEST_F(RealTarget, DmaCdbEntryWritesAndReadsBlock123456) {
    build();
    const uint64_t at = 0x123456 * kBlock;
    for (char atn : {'y', 'n'}) {
        SCOPED_TRACE(atn);
        q->parms.detail = 'n';
        q->parms.atn = atn;
        const uint8_t start = atn == 'y' ? 0x11 : 0x22;
        fill(pattern(start, 512));
        h->clear_transcript();
        entry(&Qs4::entry_dma_cdb, "w");
        EXPECT_TRUE(clean()) << out();
        EXPECT_EQ(tgt.read_backing(at, 512), pattern(start, 512));
        fill(std::vector<uint8_t>(512, 0));
        entry(&Qs4::entry_dma_cdb, "r");
        EXPECT_TRUE(clean()) << out();
        EXPECT_EQ(buffer(0, 512), pattern(start, 512));
    }
}

TEST_F(RealTarget, OddByteTransfersAsynchronousAndSynchronous) {
    const std::pair<bool, char> modes[] = {{false, 'n'}, {false, 'y'}, {true, 'n'}, {true, 'y'}};
    for (auto [sync, dma] : modes) {
        SCOPED_TRACE(::testing::Message() << "sync " << sync << " DMA " << dma);
        build();
        q->parms.detail = 'n';
        q->parms.DMA = dma;
        if (sync) {
            run([&] { q->sync_nego(200, 8); });
            ASSERT_TRUE(clean()) << out();
        }
        const uint8_t start = sync ? 0x40 : 0x80;
        fill(pattern(start, 513));  // offsets 1 to 512 go out
        entry(&Qs4::entry_odd_byte, "w");
        EXPECT_TRUE(clean()) << out();
        const std::vector<uint8_t> sent = buffer(1, 512);
        EXPECT_EQ(tgt.read_backing(256 * kBlock, 512), sent);

        fill(std::vector<uint8_t>(513, 0xEE));
        h->clear_transcript();
        entry(&Qs4::entry_odd_byte, "r");
        EXPECT_TRUE(clean()) << out();
        EXPECT_EQ(buffer(0, 1), std::vector<uint8_t>{0xEE}) << "offset 0 keeps its value";
        if (!sync) {
            EXPECT_EQ(buffer(1, 512), sent);
        } else {
            EXPECT_EQ(buffer(1, 511), std::vector<uint8_t>(sent.begin(), sent.end() - 1));
            char last[64];
            std::snprintf(last, sizeof last, "\nData In ... complete, last byte = %02X", sent.back());
            EXPECT_NE(out().find(last), std::string::npos) << out();
        }
    }
}

TEST_F(RealTarget, MisalignedScatterReadPutsEveryByteInPlace) {
    build();
    q->parms.detail = 'n';
    run([&] { q->sync_nego(200, 8); });
    ASSERT_TRUE(clean()) << out();
    tgt.write_backing(256 * kBlock, pattern(0x20, 1536));
    q->parms.blkcount = 3;
    q->load_regs();
    h->clear_transcript();
    run([&] { q->entry_scatter_read(); });
    EXPECT_TRUE(clean()) << out();
    // Stream byte n (from 1) at offset n, byte 1536 at offset 0.
    EXPECT_EQ(buffer(0, 1536), pattern(0x1F, 1536));
}

// The agreement is the bench disk's answer (its bus side); the data then run synchronously both ways.
TEST_F(RealTarget, NegotiatedSynchronousTransfer) {
    build();
    q->parms.detail = 'n';
    run([&] { q->sync_nego(200, 8); });
    ASSERT_TRUE(clean()) << out();
    EXPECT_EQ(q->parms.sync_offset, 8u);
    EXPECT_EQ(q->parms.sync_period, 8u);  // 200 ns at 40 MHz
    EXPECT_EQ(b->disk(kDiskId)->agreement(6).offset, 8);
    q->parms.blkcount = 4;
    q->load_regs();
    fill(pattern(0x77, 2048));
    menu("2a\n");
    EXPECT_TRUE(clean()) << out();
    EXPECT_EQ(tgt.read_backing(256 * kBlock, 2048), pattern(0x77, 2048));
    fill(std::vector<uint8_t>(2048, 0));
    menu("28\n");
    EXPECT_TRUE(clean()) << out();
    EXPECT_EQ(buffer(0, 2048), pattern(0x77, 2048));
}

TEST_F(RealTarget, DisconnectAndReselectionAroundTheTargetsWork) {
    build();
    q->parms.msg_byte = 0xC0;  // identify with disconnect privilege
    fill(pattern(0x90, 512));
    for (const char* code : {"a\n", "8\n"}) {
        SCOPED_TRACE(code);
        h->clear_transcript();
        if (code[0] == '8') fill(std::vector<uint8_t>(512, 0));
        menu(code);
        EXPECT_TRUE(clean()) << out();
        EXPECT_NE(out().find(" ... Save Data Pointers\nclear ACK ...message accepted"), std::string::npos) << out();
        EXPECT_NE(out().find(" ... Disconnect Message\nDisconnected\n\nReSelected by device "), std::string::npos);
    }
    EXPECT_EQ(tgt.read_backing(256 * kBlock, 512), pattern(0x90, 512));
    EXPECT_EQ(buffer(0, 512), pattern(0x90, 512));
}

// A block address past the end: the target's CHECK CONDITION, and its sense held for the next
// Request Sense, cut to the allocation length; the Request Sense after that asks the target again.
TEST_F(RealTarget, OutOfRangeBlockGivesCheckConditionAndTheNextRequestSenseShowsIt) {
    build();
    q->parms.detail = 'y';
    const uint8_t read10[] = {0x28, 0, 0x00, 0x30, 0x00, 0x00, 0, 0, 1, 0};  // block 300000h
    for (size_t k = 0; k < sizeof read10; ++k) q->pokeb(q->cdb + int(k), read10[k]);
    run([&] { q->DATA_DRIVER('r', 10, 512); });
    // A refused read goes straight to Status, which the selection check does not expect.
    EXPECT_EQ(q->scsi_error, 1);
    EXPECT_NE(out().find("ERROR isr(1)"), std::string::npos) << out();
    run([&] {
        q->cmdcomp();
        q->isr(3);
        q->message();
        q->isr(4);
    });
    EXPECT_NE(out().find("status = 02 CHECK CONDITION"), std::string::npos) << out();

    h->clear_transcript();
    menu("3\n");
    EXPECT_TRUE(clean()) << out();
    const std::vector<uint8_t> sense = buffer(0, 18);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2] & 0x0F, 0x5) << "ILLEGAL REQUEST";
    EXPECT_EQ(sense[12], 0x21) << "logical block address out of range";

    // Held sense is cut to the allocation length.
    for (size_t k = 0; k < sizeof read10; ++k) q->pokeb(q->cdb + int(k), read10[k]);
    run([&] { q->DATA_DRIVER('r', 10, 512); });
    run([&] {
        q->cmdcomp();
        q->isr(3);
        q->message();
        q->isr(4);
    });
    const uint8_t sense8[] = {0x03, 0, 0, 0, 8, 0};
    for (size_t k = 0; k < sizeof sense8; ++k) q->pokeb(q->cdb + int(k), sense8[k]);
    fill(std::vector<uint8_t>(18, 0xEE));
    h->clear_transcript();
    run([&] { q->rqsense(6); });
    EXPECT_TRUE(clean()) << out();
    EXPECT_EQ(buffer(0, 8), std::vector<uint8_t>(sense.begin(), sense.begin() + 8));
    EXPECT_EQ(buffer(8, 1), std::vector<uint8_t>{0xEE});

    // Nothing held now: the target answers, NO SENSE.
    menu("3\n");
    EXPECT_TRUE(clean()) << out();
    EXPECT_EQ(buffer(2, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(buffer(12, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(unit().counts().check, 2u);
}

// Over iSCSI the target takes a write's data before it judges the command: the data phase runs,
// then CHECK CONDITION, and the sense says why.
TEST_F(RealTarget, OutOfRangeWriteTakesItsDataThenEndsInCheckCondition) {
    build();
    q->parms.detail = 'y';
    q->parms.DMA = 'y';
    const uint8_t write10[] = {0x2A, 0, 0x00, 0x30, 0x00, 0x00, 0, 0, 1, 0};
    for (size_t k = 0; k < sizeof write10; ++k) q->pokeb(q->cdb + int(k), write10[k]);
    fill(pattern(0x10, 512));
    run([&] { q->DATA_DRIVER('w', 10, 512); });
    EXPECT_EQ(q->scsi_error, 0) << out();
    EXPECT_NE(out().find("status = 02 CHECK CONDITION"), std::string::npos) << out();
    h->clear_transcript();
    menu("3\n");
    EXPECT_EQ(buffer(12, 1), std::vector<uint8_t>{0x21});
}

// Six passes: each setting the driver cycles through (ATN, threshold 8, burst mode) once. A key at
// the start of the seventh stops the run there.
TEST_F(RealTarget, SeveralPassesOfTheAutomaticTestWithoutFailure) {
    constexpr unsigned long kPasses = 6;
    build();
    h->keys_when(pass_count_line(kPasses), "x");
    h->keys_when(kPrompt, "q");
    run([&] { q->test_driver(); });
    const std::string& all = out();
    EXPECT_FALSE(ended_waiting());
    const size_t end = all.find(pass_count_line(kPasses));
    ASSERT_NE(end, std::string::npos) << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
    const std::string t = all.substr(0, end);
    EXPECT_EQ(t.find("FAIL"), std::string::npos) << t;
    EXPECT_EQ(t.find("ERROR"), std::string::npos) << t;
    EXPECT_EQ(t.find("Target cannot support"), std::string::npos) << t;
    for (const char* title : {"\nInitiator Asynchronous test .............. pass",
                              "\nDMA the CDB Test ......................... pass",
                              "\nOdd Byte and Misaligned Boundary Test .... pass"}) {
        size_t passes = 0;
        for (size_t at = t.find(title); at != std::string::npos; at = t.find(title, at + 1)) ++passes;
        EXPECT_EQ(passes, kPasses) << title;
    }
    size_t sweeps = 0;  // the synchronous sweep and the scatter read, each ending in its verdict
    for (size_t at = t.find("\b............ pass"); at != std::string::npos;
         at = t.find("\b............ pass", at + 1))
        ++sweeps;
    EXPECT_EQ(sweeps, 2 * kPasses);
    for (const char* setting : {"Select with ATN = Yes", "Threshold 8     = Yes", "Burst Mode      = Yes"})
        EXPECT_NE(t.find(setting), std::string::npos) << setting;
    EXPECT_EQ(unit().counts().network_errors, 0u);
    EXPECT_EQ(unit().counts().check, 0u);
    EXPECT_EQ(unit().counts().good, unit().counts().sent);
    std::printf("%s\n", unit().report().c_str());
}

TEST_F(RealTarget, ReportCountsTheCommandsAndShowsNoPassword) {
    tgt.add_chap_target("bench", "s3cret-word");
    bench::BenchConfig c;
    const std::string url = "iscsi://bench%s3cret-word@127.0.0.1:" + std::to_string(tgt.port()) + "/" +
                            TgtTarget::kIqn + "-chap/1";
    c.disks = {bench::DiskConfig{.id = kDiskId, .iscsi_url = url}};
    build(c);
    q->parms.detail = 'n';
    menu("0\n");
    EXPECT_TRUE(clean()) << out();
    const uint8_t read10[] = {0x28, 0, 0x00, 0x30, 0x00, 0x00, 0, 0, 1, 0};
    for (size_t k = 0; k < sizeof read10; ++k) q->pokeb(q->cdb + int(k), read10[k]);
    run([&] { q->DATA_DRIVER('r', 10, 512); });
    const std::string report = b->report(1.0);
    EXPECT_NE(report.find("disk 0 (iSCSI iscsi://bench%****@127.0.0.1:" + std::to_string(tgt.port()) +
                          "/iqn.2026-01.test.qs4:disk-chap/1): 2 commands sent, 1 good, 1 check condition, "
                          "0 network errors, mean round trip "),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("s3cret"), std::string::npos);
    EXPECT_EQ(report.back(), '\n');
    // The same as JSON: the counts, and the password nowhere (neither the counts' URL nor the settings').
    const auto json = bench::report_json(*b, 1.0);
    ASSERT_EQ(json["iscsi"].size(), 1u);
    const auto& target = json["iscsi"][0];
    EXPECT_EQ(target["id"], kDiskId);
    EXPECT_EQ(target["sent"], 2);
    EXPECT_EQ(target["good"], 1);
    EXPECT_EQ(target["check"], 1);
    EXPECT_EQ(target["connection_lost"], false);
    EXPECT_EQ(target["identity"], "IET VIRTUAL-DISK 0001");
    EXPECT_EQ(target["capacity_blocks"], TgtTarget::kBackingBytes / kBlock);
    EXPECT_EQ(target["block_size"], kBlock);
    EXPECT_EQ(json["settings"]["disks"][0]["kind"], "iscsi");
    const std::string text = bench::json_text(json);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("bench%****@127.0.0.1"), std::string::npos) << text;
}

// ---- The target goes away during a run ------------------------------------------------------------

struct KillCase {
    const char* name;
    bool in_data_phase;  // false: between two commands of the automatic test
    bool freeze;         // the target stops answering (SIGSTOP) instead of going away (SIGKILL)
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class TargetKilled : public RealTarget, public ::testing::WithParamInterface<KillCase> {};

// The disk stops answering selection; the bench says once what happened; the program goes on and
// reports no data good that it did not read back; nothing hangs (a target that stops answering is
// given up after the unit's time-out).
TEST_P(TargetKilled, DiskStopsAnsweringAndTheProgramGoesOn) {
    build();
    bench::DiskTarget& disk = *b->disk(kDiskId);
    size_t kill_at = std::string::npos;
    auto pull_the_plug = [&] { GetParam().freeze ? tgt.freeze() : tgt.kill_now(); };
    ::testing::internal::CaptureStderr();
    if (GetParam().in_data_phase) {
        // A write whose data phase has begun: the target dies before the data reach it.
        p->once([&] { return disk.phase() == bench::Phase::DataOut; },
                [&] {
                    pull_the_plug();
                    kill_at = out().size();
                });
        q->parms.detail = 'y';
        fill(pattern(0x5C, 512));
        h->keys("ea\n");
        h->keys_when("return to main menu", " ");
        h->keys_when(" ? ", "e8\n");
        h->keys_when("return to main menu", " ");
        h->keys_when(" ? ", "q");
        run([&] { q->run(); });
    } else {
        // Between two commands in the middle of the automatic test's first pass.
        p->once([&] { return unit().counts().sent >= 40 && disk.phase() == bench::Phase::BusFree; },
                [&] {
                    pull_the_plug();
                    kill_at = out().size();
                });
        for (int k = 0; k < 8; ++k) h->keys_when(kPrompt, " ");
        run([&] { q->test_driver(); });
    }
    const std::string notices = ::testing::internal::GetCapturedStderr();
    const std::string& t = out();
    ASSERT_TRUE(p->fired());
    ASSERT_NE(kill_at, std::string::npos);
    EXPECT_FALSE(ended_waiting()) << t.substr(kill_at);
    const std::string after = t.substr(kill_at);

    // Said once, naming the device.
    const std::string said = "bench: disk 0: iSCSI target " + tgt.url() + " lost: ";
    EXPECT_EQ(notices.find(said), 0u) << notices;
    EXPECT_EQ(notices.find(said, 1), std::string::npos) << notices;
    EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), 1) << notices;
    EXPECT_FALSE(unit().available());
    EXPECT_EQ(unit().counts().network_errors, 1u);
    EXPECT_NE(b->report(1.0).find("; connection lost\n"), std::string::npos);

    // Later selections time out, and nothing after the loss passed.
    EXPECT_NE(after.find("Timeout"), std::string::npos) << after;
    EXPECT_EQ(after.find(". pass"), std::string::npos) << after;
    EXPECT_EQ(after.find("status = 00"), std::string::npos) << after;
    if (GetParam().in_data_phase) {
        EXPECT_EQ(tgt.read_backing(256 * kBlock, 512), std::vector<uint8_t>(512, 0)) << "nothing written";
        EXPECT_NE(after.find("ERROR"), std::string::npos);
        EXPECT_NE(after.find("\nhit any key to return to main menu"), std::string::npos);
    } else {
        EXPECT_NE(after.find("\n  ERROR in reading data!"), std::string::npos) << after;
    }
}

INSTANTIATE_TEST_SUITE_P(When, TargetKilled,
                         ::testing::Values(KillCase{"BetweenCommands", false, false},
                                           KillCase{"DuringAWrite", true, false},
                                           KillCase{"StopsAnsweringBetweenCommands", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A target that cannot be used: the bench is not built ----------------------------------------

TEST_F(RealTarget, UnusableTargetsStopTheBenchWithOneLine) {
    tgt.add_chap_target("bench", "right-pass");
    const std::string host = "127.0.0.1:" + std::to_string(tgt.port());
    struct Case {
        std::string url;
        std::string says;
    } cases[] = {
        {"iscsi://" + host + "/", "does not parse: Could not parse"},
        {"iscsi://" + host + "/" + TgtTarget::kIqn + "/one", "does not parse: Could not parse"},
        {"http://" + host + "/" + TgtTarget::kIqn + "/1", "does not parse (form: iscsi://"},
        {"iscsi://127.0.0.1:1/" + std::string(TgtTarget::kIqn) + "/1", "no iSCSI target answers at 127.0.0.1:1: "},
        {"iscsi://" + host + "/iqn.2026-01.test.qs4:no-such-target/1",
         "target iqn.2026-01.test.qs4:no-such-target at " + host + " refused the login: "},
        {"iscsi://" + host + "/" + TgtTarget::kIqn + "-chap/1", " refused the login: "},
        {"iscsi://bench%wrong-pass@" + host + "/" + TgtTarget::kIqn + "-chap/1", " refused the login: "},
        {"iscsi://" + host + "/" + TgtTarget::kIqn + "/7",
         "LUN 7 of " + std::string(TgtTarget::kIqn) + " does not exist"},
        // INQUIRY tells: tgt's LUN 0 is its controller, LUN 2 a CD-ROM drive.
        {"iscsi://" + host + "/" + TgtTarget::kIqn + "/0",
         "LUN 0 of " + std::string(TgtTarget::kIqn) +
             " is not a disk: its peripheral device type is 0Ch (storage array controller)"},
        {"iscsi://" + host + "/" + TgtTarget::kIqn + "/" + std::to_string(TgtTarget::kCdLun),
         "LUN 2 of " + std::string(TgtTarget::kIqn) + " is not a disk: its peripheral device type is 05h (CD/DVD)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        bench::BenchConfig config;
        config.disks = {bench::DiskConfig{.id = 3, .iscsi_url = c.url}};
        try {
            bench::Bench bench(config);
            ADD_FAILURE() << "the bench was built";
        } catch (const bench::BenchError& e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("disk 3: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            EXPECT_EQ(m.find("wrong-pass"), std::string::npos) << m;
        }
    }
}

// The changes an env(1) command line makes: "NAME=VALUE" sets, "-u NAME" takes NAME out.
std::vector<std::string> env_changes(const std::string& env_command) {
    std::vector<std::string> words, changes;
    std::istringstream in(env_command);
    for (std::string w; in >> w;) words.push_back(w);
    for (size_t k = words.empty() || words[0] != "env" ? 0 : 1; k < words.size(); ++k) {
        if (words[k] == "-u" && k + 1 < words.size()) changes.push_back(words[++k]);
        else changes.push_back(words[k]);
    }
    return changes;
}

// build/qs4 with `keys` piped in, `env` in front (an env(1) command line) and the real target at ID 0:
// its exit status and its standard error.
std::pair<int, std::string> run_qs4(const TgtTarget&, const std::string& env, const std::string& url,
                                    const std::string& keys) {
    Launch l = qs4::testing::qs4({"--no-peer", "--iscsi", "0:" + url});
    l.env = env_changes(env);
    l.out_path = "/dev/null";
    const Ran r = run_to_end(l, keys);
    return {r.code, r.errors};
}

// The program itself: exit status 2 and one line on the standard error when the target cannot be
// used; with a good target it starts, says what the target is, and its report has the device's
// counts. CHAP credentials come from the environment, never from the command line.
TEST_F(RealTarget, ProgramStartsOnlyWithItsTarget) {
    tgt.add_chap_target("bench", "s3cret-word");
    auto qs4 = [&](const std::string& env, const std::string& url, const std::string& keys) {
        return run_qs4(tgt, env, url, keys);
    };
    const std::string host = "127.0.0.1:" + std::to_string(tgt.port());
    const std::string chap = "iscsi://" + host + "/" + TgtTarget::kIqn + "-chap/1";
    const std::string no_chap = "env -u LIBISCSI_CHAP_USERNAME -u LIBISCSI_CHAP_PASSWORD";
    const std::string with_chap = "env LIBISCSI_CHAP_USERNAME=bench LIBISCSI_CHAP_PASSWORD=s3cret-word";

    auto [status, text] = qs4(no_chap, "iscsi://" + host + "/" + TgtTarget::kIqn + "/9", "q");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(text, "qs4: disk 0: LUN 9 of " + std::string(TgtTarget::kIqn) + " does not exist\n");

    std::tie(status, text) = qs4(no_chap, chap, "q");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(text.rfind("qs4: disk 0: target " + std::string(TgtTarget::kIqn) + "-chap at " + host +
                             " refused the login: ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;

    std::tie(status, text) = qs4("env LIBISCSI_CHAP_USERNAME=bench LIBISCSI_CHAP_PASSWORD=wrong-word", chap, "q");
    EXPECT_EQ(status, 2);
    EXPECT_NE(text.find(" refused the login: "), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-word"), std::string::npos) << text;

    std::tie(status, text) = qs4(with_chap, chap, "e0\n q");  // Test Unit Ready, the pause, quit
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text.rfind("bench: disk 0: iSCSI target " + chap +
                             ": \"IET VIRTUAL-DISK 0001\", a disk of 2097152 blocks of 512 bytes (1.0 GiB)\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("disk 0 (iSCSI " + chap + "): 1 commands sent, 1 good, 0 check condition, "
                        "0 network errors, mean round trip "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" ms; 2097152 blocks of 512 bytes\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// A wrong password is told by the login's status alone: the line is the same whatever the password
// (the common words of libiscsi's own texts among them), and nothing in it is masked. Mutual CHAP
// takes the target's user and secret from LIBISCSI_CHAP_TARGET_USERNAME and _PASSWORD; a target that
// cannot prove it knows them is refused by the bench, and the line says so.
TEST_F(RealTarget, LoginFailuresDoNotDependOnTheSecrets) {
    tgt.add_chap_target("bench", "s3cret-word");
    const std::string host = "127.0.0.1:" + std::to_string(tgt.port());
    const std::string chap = "iscsi://" + host + "/" + TgtTarget::kIqn + "-chap/1";
    auto refused = [&](const std::string& env) {
        const auto [status, text] = run_qs4(tgt, "env " + env, chap, "q");
        EXPECT_EQ(status, 2) << env;
        return text;
    };
    const std::string user = "LIBISCSI_CHAP_USERNAME=bench ";
    const std::string wrong = refused(user + "LIBISCSI_CHAP_PASSWORD=zq-unlikely-7");
    EXPECT_EQ(wrong, "qs4: disk 0: target " + std::string(TgtTarget::kIqn) + "-chap at " + host +
                         " refused the login: authentication failed (login status 0201h); the target does not take "
                         "the CHAP user and password given\n");
    for (const char* word : {"log", "in", "to", "target", "Failed", "Status", "Authentication", "failure"})
        EXPECT_EQ(refused(user + "LIBISCSI_CHAP_PASSWORD=" + word), wrong) << word;

    tgt.add_target_account("disk", "target-s3cret");
    const std::string mutual = user + "LIBISCSI_CHAP_PASSWORD=s3cret-word LIBISCSI_CHAP_TARGET_USERNAME=disk ";
    const auto [status, text] = run_qs4(tgt, "env " + mutual + "LIBISCSI_CHAP_TARGET_PASSWORD=target-s3cret", chap,
                                        "e0\n q");
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(": 1 commands sent, 1 good, "), std::string::npos) << text;

    const std::string not_proven = refused(mutual + "LIBISCSI_CHAP_TARGET_PASSWORD=zq-unlikely-7");
    EXPECT_EQ(not_proven, "qs4: disk 0: the bench refused target " + std::string(TgtTarget::kIqn) + "-chap at " + host +
                              " (mutual CHAP): its CHAP response does not match the target secret "
                              "(LIBISCSI_CHAP_TARGET_USERNAME, LIBISCSI_CHAP_TARGET_PASSWORD)\n");
    for (const char* word : {"CHAP", "response", "Invalid", "target"})
        EXPECT_EQ(refused(mutual + "LIBISCSI_CHAP_TARGET_PASSWORD=" + word), not_proven) << word;
    EXPECT_NE(refused(user + "LIBISCSI_CHAP_PASSWORD=s3cret-word LIBISCSI_CHAP_TARGET_USERNAME=someone "
                             "LIBISCSI_CHAP_TARGET_PASSWORD=target-s3cret")
                  .find("(mutual CHAP): it gives another CHAP name than the target user"),
              std::string::npos);
}

// A target that dies while a command waits for its answer: the notice gives the socket's reason (the
// target's host reset the connection), not that libiscsi cancelled the command.
TEST_F(RealTarget, ATargetThatDiesUnderACommandIsLostWithTheSocketsReason) {
    build();
    q->parms.detail = 'n';
    tgt.freeze();
    std::thread killer([&] {
        // The Test Unit Ready has reached the frozen target's socket: it dies with it unread.
        for (int k = 0; k < 5000 && tgt.unread_bytes() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tgt.kill_now();
    });
    ::testing::internal::CaptureStderr();
    menu("0\n");
    killer.join();
    const std::string notices = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices, "bench: disk 0: iSCSI target " + tgt.url() +
                           " lost: the connection failed: Connection reset by peer; the disk no longer answers "
                           "selection\n");
    EXPECT_EQ(q->scsi_error, 1) << out();
    EXPECT_TRUE(unit().failed());
}

// build/qs4 with its keys from a pipe that stays open until finish(), its screen and standard error in
// files of `dir`.
class Qs4Process {
public:
    // `program`: build/qs4, or another program that runs it (qs4_soak).
    Qs4Process(const std::string& dir, const std::vector<std::string>& options, const char* program = QS4_PROGRAM)
        : err_(dir + "/qs4-stderr.txt"), child_(launch(dir, options, err_, program)) {}
    void keys(const std::string& k) { EXPECT_TRUE(child_.type(k)); }
    void signal(int sig) { child_.signal(sig); }
    std::string errors() const { return text_match::read_file(err_); }
    // Waits (a minute at most) until the standard error holds `text`.
    bool says(const std::string& text) const {
        for (int k = 0; k < 60000; ++k) {
            if (errors().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The end of the keys, then the exit status (-1 when it does not end within a minute).
    int finish() {
        child_.end_keys();
        return child_.reap_within(60'000);
    }

private:
    static Launch launch(const std::string& dir, const std::vector<std::string>& options, const std::string& err,
                         const char* program) {
        Launch l = qs4::testing::qs4(options);
        l.program = program;
        l.out_path = dir + "/qs4-screen.txt";
        l.err_path = err;
        // It dies with the test, and holds none of the test's descriptors (the target's sockets).
        l.in_child = [] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close_range(3, ~0u, 0);
        };
        return l;
    }

    std::string err_;
    Child child_;
};

// Ctrl-C while a command waits for a target that stopped answering ends the program at once: the
// wait is given up (no "no answer within 5 s", no loss reported), the report is printed and the
// status is Ctrl-C's.
TEST_F(RealTarget, CtrlCDuringACommandToAStalledTargetEndsTheProgramAtOnce) {
    const std::string dir = tgt.backing_path().substr(0, tgt.backing_path().rfind('/'));
    Qs4Process qs4(dir, {"--no-peer", "--iscsi", "0:" + tgt.url(), "--report", dir + "/report.json"});
    ASSERT_TRUE(qs4.says(": \"IET VIRTUAL-DISK 0001\", a disk of ")) << qs4.errors();
    tgt.freeze();
    qs4.keys("e0\r");  // Test Unit Ready to the frozen target
    bool waiting = false;
    for (int k = 0; k < 10000 && !(waiting = tgt.unread_bytes() > 0); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waiting) << "the command never reached the target";
    qs4.signal(SIGINT);
    EXPECT_EQ(qs4.finish(), 130);
    const std::string errors = qs4.errors();
    EXPECT_EQ(errors.find(" lost: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("bench: virtual time "), std::string::npos) << errors;
    EXPECT_NE(errors.find("; a command abandoned when the program was interrupted\n"), std::string::npos) << errors;
    const auto json = nlohmann::ordered_json::parse(text_match::read_file(dir + "/report.json"));
    EXPECT_EQ(json["exit_status"], 130);
    EXPECT_EQ(json["iscsi"][0]["interrupted"], true);
    EXPECT_EQ(json["iscsi"][0]["connection_lost"], false);
    EXPECT_TRUE(json["failed_devices"].empty());
}

// A target lost during the run: the program goes on as with a disk that lost power, and at `q` its
// exit status tells a script that the run cannot be trusted.
TEST_F(RealTarget, AProgramThatLostItsTargetExitsWithStatusThree) {
    const std::string dir = tgt.backing_path().substr(0, tgt.backing_path().rfind('/'));
    Qs4Process qs4(dir, {"--no-peer", "--iscsi", "0:" + tgt.url(), "--report", dir + "/report.json"});
    ASSERT_TRUE(qs4.says(", a disk of ")) << qs4.errors();
    tgt.kill_now();
    qs4.keys("e0\r q");  // Test Unit Ready: the selection times out; the pause; quit
    EXPECT_EQ(qs4.finish(), 3);
    const std::string errors = qs4.errors();
    EXPECT_NE(errors.find(" lost: the target closed the connection; the disk no longer answers selection\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("; connection lost\n"), std::string::npos) << errors;
    EXPECT_NE(text_match::read_file(dir + "/qs4-screen.txt").find("Timeout"), std::string::npos);
    const auto json = nlohmann::ordered_json::parse(text_match::read_file(dir + "/report.json"));
    EXPECT_EQ(json["exit_status"], 3);
    EXPECT_EQ(json["failed_devices"], nlohmann::ordered_json::array({"disk 0"}));
    EXPECT_EQ(json["iscsi"][0]["connection_lost"], true);
}

// The same for the soak: the passes after the loss fail, and its status says the run cannot be
// trusted, not that the board failed.
TEST_F(RealTarget, ASoakThatLostItsTargetExitsWithStatusThree) {
    const std::string dir = tgt.backing_path().substr(0, tgt.backing_path().rfind('/'));
    Qs4Process soak(dir, {"20", "--no-peer", "--iscsi", "0:" + tgt.url(), "--progress", "0"}, QS4_SOAK);
    ASSERT_TRUE(soak.says(", a disk of ")) << soak.errors();
    tgt.kill_now();
    EXPECT_EQ(soak.finish(), 3) << soak.errors();
    EXPECT_NE(soak.errors().find(" lost: "), std::string::npos) << soak.errors();
    EXPECT_NE(text_match::read_file(dir + "/qs4-screen.txt").find(" failed, bench time "), std::string::npos);
}

// ---- Pieces that need no target ----------------------------------------------------------------

TEST(IscsiUrl, PasswordIsMaskedWhereverItIsShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"iscsi://host/iqn.x:y/1", "iscsi://host/iqn.x:y/1"},
        {"iscsi://user@host:3260/iqn.x:y/1", "iscsi://user@host:3260/iqn.x:y/1"},
        {"iscsi://user%pw@host:3260/iqn.x:y/1", "iscsi://user%****@host:3260/iqn.x:y/1"},
        {"iscsi://user%p@ss@host/iqn.x:y/1", "iscsi://user%****@host/iqn.x:y/1"},
        {"iscsi://user%p/w@host/iqn.x%3Ay/1", "iscsi://user%****@host/iqn.x%3Ay/1"},
        {"iscsi://host/iqn.x%3Ay/1", "iscsi://host/iqn.x%3Ay/1"},
        {"3:iscsi://u%secret@h/i/1", "3:iscsi://u%****@h/i/1"},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(bench::IscsiUnit::mask_password(url), shown) << url;
}

}  // namespace
}  // namespace qs4::testing

namespace qs4::testing {
namespace {

// The same keys on the standard bench, with the disk at the program's ID simulated or on the real
// target: the screen and everything on the cable. Both media start zeroed.
struct Record {
    std::string screen, trace;
};

Record record(const bench::BenchConfig& c, const std::function<void(Qs4&, TestHost&)>& drive) {
    BasicRig<SettledBench> r(c, {.log_ports = false, .capture_trace = true, .deadline_ns = 3'600'000'000'000});
    r.run([&] { drive(r.q, r.h); });
    return {r.out(), r.b.trace().text()};
}

void expect_same(const Record& real, const Record& sim) {
    EXPECT_EQ(real.screen, sim.screen);
    if (real.trace == sim.trace) return;
    size_t at = 0;
    while (at < sim.trace.size() && at < real.trace.size() && sim.trace[at] == real.trace[at]) ++at;
    const size_t nl = sim.trace.rfind('\n', at);
    const size_t from = nl == std::string::npos ? 0 : nl + 1;
    ADD_FAILURE() << "the cable differs:\nsimulated: " << sim.trace.substr(from, 300)
                  << "\nreal:      " << real.trace.substr(from, 300);
}

TEST_F(RealTarget, ProgramAndCableCannotTellTheRealTargetFromTheSimulatedDisk) {
    bench::BenchConfig simulated;
    simulated.peer.present = false;
    // A pass of the automatic test.
    auto pass = [](Qs4& q, TestHost& h) {
        h.keys_when(pass_count_line(1), "x");
        h.keys_when(kPrompt, "q");
        q.test_driver();
    };
    expect_same(record(config(), pass), record(simulated, pass));

    // Each command of the SCSI menu, with and without ATN and disconnect privilege.
    for (uint32_t identify : {0x80u, 0xC0u})
        for (char atn : {'y', 'n'})
            for (const char* code : {"0\n", "3\n", "8\n", "a\n", "28\n", "2a\n", "50\n"}) {
                SCOPED_TRACE(::testing::Message() << "identify " << identify << " ATN " << atn << " " << code);
                auto command = [&](Qs4& q, TestHost& h) {
                    q.parms.msg_byte = identify;
                    q.parms.atn = atn;
                    q.parms.blkcount = 2;
                    q.load_regs();
                    h.keys(code);
                    q.entry_scsi_menu();
                };
                tgt.write_backing(256 * kBlock, std::vector<uint8_t>(2 * kBlock, 0));
                expect_same(record(config(), command), record(simulated, command));
            }
}

}  // namespace
}  // namespace qs4::testing
