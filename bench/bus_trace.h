// The bus trace: the record of the cable as a bus analyzer's listing, one line per event.
//
//       time us   delta us  who       event
//      4021.000     +5.000  board 6   SELECTION of ID 0, ATN
//      4021.000     +0.000  board 6   MESSAGE OUT  80  IDENTIFY LUN 0
//      4022.000     +1.000  board 6   COMMAND  08 00 00 01 01 00  READ (6) LBA 1, 1 block
//
// Each line has the absolute virtual time and the time since the previous line, who drives the cable
// (the board, disk or peer, by its ID; "board ?" before a chip's ID is loaded), and the decoded
// meaning: arbitration and its winner, selection and reselection with ATN, each information phase, the
// CDB as bytes and decoded, messages as whole messages, status bytes by name, data as a count with its
// first and last bytes (a REQUEST SENSE's data decoded: response code, sense key, additional sense
// code and qualifier with their standard text, information field), the chip's commands and interrupts
// by name, ATN, ACK held on a message byte, bus free and RST. What changes only the lines (SEL going up
// within a selection, RST released) is the waveform's, not the listing's.
//
// Cable only (cable_only()): what an analyzer clipped on the cable sees, without the chips' commands
// and interrupts and the devices' notes; the deltas are then those between the lines shown.
//
// A data phase is one line however many runs of bytes it takes (a chip fed 16 bytes at a time through
// its FIFO): the chip's commands and interrupts between the runs follow that line.
//
// A run of bytes is stamped with its first byte's time. A message or CDB that comes a byte at a time
// (a chip taking Message In bytes one by one, ACK held on each) is listed whole, at its first byte's
// time, ahead of what happened while its later bytes came: the lines after it wait until it is whole,
// so the listing is in time order throughout.
//
// The file is bounded: once the next line would take it past the limit, a closing line says that the
// limit was reached and from which moment nothing is listed, and the file ends there (the first part
// of a run is kept: it shows how the run began). The closing line fits inside the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/bounded_file.h"
#include "bench/bus_record.h"

namespace bench {

class BusTrace : public BusRecordSink {
public:
    explicit BusTrace(BusRecord& record);
    ~BusTrace() override;
    BusTrace(const BusTrace&) = delete;
    BusTrace& operator=(const BusTrace&) = delete;

    // Write the listing to `path`, at most `limit_bytes` of it; false (with errno set) if the file
    // cannot be written.
    bool open(const std::string& path, uint64_t limit_bytes = 64ull << 20);
    // Keep the listing in memory (tests read it with text()); unbounded.
    void capture();
    bool enabled() const { return file_.enabled(); }
    const std::string& text() const { return file_.text(); }
    // A write to the file failed (disk full): the listing is incomplete from there on, and nothing more
    // is written. `on_error` hears of it once, with the reason.
    bool failed() const { return file_.failed(); }
    void on_write_error(std::function<void(const std::string&)> on_error) { file_.on_write_error(std::move(on_error)); }
    // The file reached its limit and ends with the closing line.
    bool limit_reached() const { return file_.limit_reached(); }
    // Lists only what is on the cable (no chip commands, interrupts or device notes).
    void cable_only(bool only) {
        cable_only_ = only;
        record_.kinds_changed();
    }

    void event(const BusEvent& e) override;
    void flush() override;
    // Nothing once the file takes no more (its limit, a failed write), unless the text is kept.
    uint32_t kinds() const override;

    // The first line of the listing.
    static const char* header();

private:
    // The bytes of REQUEST SENSE data the listing decodes: the fixed format's fields up to the
    // additional sense code qualifier, and the sense-key specific bytes after it.
    static constexpr size_t kSenseKept = 18;

    // A message or CDB being assembled from its bytes, per sending device and phase.
    struct Message {
        int id = -1;
        int peer = -1;  // the receiver
        Phase phase = Phase::BusFree;
        std::vector<uint8_t> bytes;
        uint64_t time_ns = 0;
        const char* who = "";
        bool parity_error = false;  // a byte of it came with the wrong parity
        bool has_slot = false;  // its line's place is kept in the queue
        uint64_t slot = 0;
    };

    // The bytes of a data phase, gathered over its runs until something else happens on the cable (the
    // chips' commands and interrupts and the devices' notes in between are listed after it).
    struct DataRun {
        bool active = false;
        bool has_slot = false;
        uint64_t slot = 0;
        Phase phase = Phase::BusFree;
        int id = -1;
        const char* who = "";
        uint64_t time_ns = 0, byte_ns = 0;
        uint8_t offset = 0;
        uint64_t count = 0;
        uint8_t first[4]{}, last[4]{};
        bool parity_error = false;
        bool sense = false;  // a REQUEST SENSE's data: its first bytes are kept for decoding
        uint8_t sense_bytes[kSenseKept]{};
    };

    // A line that waits for a message listed before it to be whole.
    struct Queued {
        bool ready = false;
        uint64_t time_ns = 0;
        const char* who = "";
        int id = -1;
        std::string text;
    };

    // Lists `text` (body_ by default) as the event of `who` at `time_ns`.
    void line(uint64_t time_ns, const char* who, int id, const std::string& text);
    void write_line(uint64_t time_ns, const char* who, int id, const std::string& text);
    uint64_t reserve_line();
    void fill_line(uint64_t slot, uint64_t time_ns, const char* who, int id, const std::string& text);
    void bytes_event(const BusEvent& e);
    void message_bytes(const BusEvent& e);
    void list_message(Message& m, bool whole);
    void end_messages();
    void data_bytes(const BusEvent& e);
    void flush_data();
    void attach();
    void start();

    BusRecord& record_;
    BoundedFile file_;
    bool attached_ = false;
    bool cable_only_ = false;
    // The operation code of the last CDB from initiator I to target T ([I][T]; 0xFF: none since RST),
    // so that the Data In of a REQUEST SENSE is read as sense data.
    uint8_t last_opcode_[8][8];
    uint64_t last_ns_ = 0;
    bool first_line_ = true;
    std::string body_;   // the event text being built
    std::string out_;    // the line being written
    std::vector<Message> messages_;
    DataRun data_;
    std::vector<Queued> queue_;  // entries [queue_head_, queue_tail_) wait; a slot is an index
    size_t queue_head_ = 0, queue_tail_ = 0;
};

// Decoders shared by the listing, the command summary and the tests.
std::string decode_cdb(const uint8_t* cdb, size_t n);
// The status byte's name, in capitals ("CHECK CONDITION").
const char* status_byte_name(uint8_t status);
// REQUEST SENSE data as sent (`n` bytes, perhaps cut by the allocation length): response code, sense
// key, additional sense code and qualifier with their standard text, information field when valid.
std::string decode_sense(const uint8_t* sense, size_t n);
// "ILLEGAL REQUEST"
std::string sense_key_name(uint8_t key);
// "Invalid command operation code"
std::string asc_ascq_meaning(uint8_t asc, uint8_t ascq);
// "20h/00h Invalid command operation code"
std::string asc_ascq_text(uint8_t asc, uint8_t ascq);
// One whole message (Message In or Message Out).
std::string decode_message(const uint8_t* m, size_t n);
std::string decode_interrupt(uint8_t intstat);

}  // namespace bench
