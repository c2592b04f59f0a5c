// The waveform of the cable: the record of the bus as a Value Change Dump (IEEE 1364), for
// logic-analyzer viewers (PulseView: `pulseview -i file.vcd`; GTKWave: `gtkwave file.vcd`).
//
// Eighteen one-bit signals, 1 where a device asserts the line, 0 where it is released, at the bench's
// virtual time with a timescale of 1 ns: BSY, SEL, RST, ATN, MSG, C/D, I/O, REQ, ACK, DB0-DB7 and DBP
// (odd parity over DB7-0 while a device drives the data lines for selection or a byte; released during
// arbitration and while nobody drives them; a sender with a parity fault drives it wrong).
//
// What each event of the record draws:
//   arbitration   BSY and the arbitrating IDs' DB bits
//   selection     the winner asserts SEL (the others release), puts its own and the destination's ID
//                 on DB, ATN for a selection with ATN (I/O for a reselection), then releases BSY;
//                 these edges are spread over the arbitration and selection time
//   answer        the destination asserts BSY; SEL and DB are released
//   time-out      SEL, DB, ATN and I/O released
//   phase         MSG, C/D and I/O as the target drives them; DB released
//   byte          asynchronous, within the byte time: an in phase puts the byte on DB, then REQ up, ACK
//                 up, REQ down, ACK down; an out phase raises REQ before the initiator puts the byte on
//                 DB. Synchronous (data phases with an offset): REQ pulses at the agreed period, each ACK
//                 pulse following a quarter period behind its REQ (so never more REQs outstanding than
//                 the offset allows), DB changing at the start of each period
//   ACK held      the last byte's ACK stays up until the initiator releases it
//   ATN           as the initiator raises or drops it (before the last byte of a Message Out)
//   fault         a REQ that no ACK answers
//   bus free      everything released
//   RST           RST asserted for its duration, everything else released
//
// Changes are written strictly in time order. The record hands on events in time order, but a run of
// bytes draws edges up to its last handshake, and a selection draws edges back to its arbitration:
// edges wait in a buffer, sorted, and go out only once nothing earlier can come.
//
// The file is bounded as the listing is: once the next change would take it past the limit, a closing
// comment says so and the file ends there. A write that fails is reported once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/bounded_file.h"
#include "bench/bus_record.h"

namespace bench {

class VcdWriter : public BusRecordSink {
public:
    enum Signal : uint8_t {
        kBsy, kSel, kRst, kAtn, kMsg, kCd, kIo, kReq, kAck,
        kDb0, kDb1, kDb2, kDb3, kDb4, kDb5, kDb6, kDb7, kDbp,
        kSignals
    };
    static const char* signal_name(int s);

    explicit VcdWriter(BusRecord& record) : record_(record) {}
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Write the waveform to `path`, at most `limit_bytes` of it; false (with errno set) if the file
    // cannot be written.
    bool open(const std::string& path, uint64_t limit_bytes = 64ull << 20);
    // Keep the waveform in memory (tests read it with text()); unbounded.
    void capture();
    bool enabled() const { return file_.enabled(); }
    const std::string& text() const { return file_.text(); }
    bool failed() const { return file_.failed(); }
    void on_write_error(std::function<void(const std::string&)> on_error) { file_.on_write_error(std::move(on_error)); }
    bool limit_reached() const { return file_.limit_reached(); }

    void event(const BusEvent& e) override;
    void flush() override;

private:
    struct Edge {
        uint64_t t;
        uint8_t signal;
        uint8_t value;
    };

    void set(uint64_t t, int signal, bool value);
    void set_db(uint64_t t, uint8_t value, bool parity_driven, bool parity_error = false);
    void release_all(uint64_t t, bool rst_too);
    void draw_selection(const BusEvent& e);
    void draw_bytes(const BusEvent& e);
    // Writes out the edges before `limit`.
    void commit(uint64_t limit);
    void start();
    uint64_t hold() const;

    BusRecord& record_;
    BoundedFile file_;
    bool attached_ = false;
    bool started_ = false;
    std::string group_;

    std::vector<Edge> pending_;  // sorted by time; same-time edges in the order drawn
    size_t head_ = 0;            // pending_[head_..] are still to be written
    uint8_t written_[kSignals]{};
    uint8_t next_[kSignals]{};
    uint64_t last_written_ns_ = 0;
    uint64_t last_event_ns_ = 0;
    uint8_t db_drawn_ = 0;  // DB as drawn last (the latest DB edges)
    bool dbp_drawn_ = false;

    // A selection draws back to its arbitration: until it comes, nothing after the arbitration goes out.
    bool arbitration_pending_ = false;
    uint64_t arbitration_ns_ = 0;
    // The last ACK edge of a Message In byte is drawn, but the initiator may hold ACK instead.
    bool ack_tentative_ = false;
    uint64_t ack_tentative_ns_ = 0;
};

}  // namespace bench
