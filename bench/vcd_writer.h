// The waveform of the cable: the record of the bus as a Value Change Dump (IEEE 1364), for
// logic-analyzer viewers (PulseView: `pulseview -i file.vcd`; GTKWave: `gtkwave file.vcd`).
//
// Eighteen one-bit signals, 1 where a device asserts the line, 0 where it is released, at the bench's
// virtual time with a timescale of 1 ns: BSY, SEL, RST, ATN, MSG, C/D, I/O, REQ, ACK, DB0-DB7 and DBP
// (odd parity over DB7-0 while a device drives the data lines for selection or a byte; released during
// arbitration and while nobody drives them; a sender with a parity fault drives it wrong). No vector:
// the logic-analyzer suite's VCD reader of this Debian (libsigrok 0.5.2, in sigrok-cli and PulseView)
// stops at the first multi-bit value, so the data lines stay bits, and the save file below makes them
// one value.
//
// Beside a waveform written to a file FILE.vcd goes a GTKWave save file, FILE.gtkw (`gtkwave
// FILE.gtkw`): it opens the waveform with the control lines and the data bus in two groups, DB7-DB0
// combined into one vector DB[7:0] shown in hexadecimal, zoomed to the first command (from its
// arbitration to the bus free after its status), or to the whole run when the cable carried none.
//
// The writer draws nothing of its own: every event of the record that is on the cable carries the
// lines as they stand from then on, and the waveform writes out what changed. A run of bytes is one
// event; its edges come from the handshakes the bus worked out for it (bench/bus_record.h): DB and DBP
// at each byte, REQ and ACK of each handshake, ATN where the initiator changed it inside the run, and
// no fall of the last ACK when the initiator holds it. A target's REQ that waits for the initiator is
// drawn where the target asserted it (in an in phase with its byte on DB, which the waveform learns
// only from the bytes that answer it: until then what happens on the cable is held back, then drawn in
// its place). Changes come
// in time order; the lines of one
// moment are written together when the next moment comes, so a line set and set back within it is no
// change.
//
// The file ends with a time mark after its last change (the last moment of the record, or a fixed step
// after the change): a reader that makes samples up to the last mark, and not at it, still sees every
// change. The file is bounded as the listing is: once the next change would take it past the limit, a
// time mark at that change's moment and a closing comment say so and the file ends there. A write that
// fails is reported once.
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
    // Nothing once the file takes no more (its limit, a failed write), unless the text is kept.
    uint32_t kinds() const override;

    // The GTKWave save file beside the waveform (empty: none, the waveform is no regular file), and
    // why it could not be written (empty: it was, or there is none).
    const std::string& save_path() const { return save_path_; }
    const std::string& save_error() const { return save_error_; }
    // The moments the save file opens at: the first command, or the whole run.
    uint64_t view_from_ns() const;
    uint64_t view_to_ns() const;

private:
    // The moment being put together moves on to `t`: the one before is written out first.
    void at(uint64_t t);
    void write_moment();
    void draw_run(const BusEvent& e);
    void draw_offer(const BusEvent* bytes);
    void start();
    void follow_first_command(const BusEvent& e);
    void write_save_file();

    BusRecord& record_;
    BoundedFile file_;
    bool attached_ = false;
    bool started_ = false;
    bool closed_ = false;  // the closing time mark follows the last change written

    Lines written_{};  // the lines as the file has them
    Lines lines_{};    // the lines at the present moment
    uint64_t moment_ns_ = 0;
    uint64_t last_written_ns_ = 0;
    uint64_t last_event_ns_ = 0;
    // A REQ that waits for the initiator: drawn once it is answered (in an in phase the byte it stands
    // for comes only then) or the wait ends otherwise.
    bool holding_ = false;
    BusEvent offer_{BusEvent::Kind::Lines, 0};
    std::vector<BusEvent> held_;  // cable events while it waits

    // The first command on the cable, as the save file shows it.
    enum class First : uint8_t { None, Command, Done } first_ = First::None;
    bool has_candidate_ = false;  // an arbitration or selection since the last bus free
    bool status_seen_ = false;
    uint64_t candidate_ns_ = 0, first_from_ns_ = 0, first_to_ns_ = 0;
    std::string vcd_path_, save_path_, save_error_;
};

// The GTKWave save file's path beside a waveform file `vcd_path` (FILE.vcd: FILE.gtkw; else the name
// with .gtkw added); empty when `vcd_path` names something else than a regular file (a device, a pipe).
std::string gtkwave_save_path(const std::string& vcd_path);
// The save file that opens `dumpfile` with the cable's control lines and data bus grouped, the time
// from `from_ns` to `to_ns` filling the window.
std::string gtkwave_save_text(const std::string& dumpfile, const std::string& savefile, uint64_t from_ns,
                              uint64_t to_ns);

}  // namespace bench
