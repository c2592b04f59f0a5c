// The command summary: what the cable carried, command by command, as an analyzer's statistics page
// gives it. A sink of the record that reads only the cable (selections, CDBs, data, status, messages,
// bus free and RST), never the devices.
//
// A command belongs to its nexus, the initiator and target IDs of the selection that carried its CDB;
// it goes on through a disconnection and the target's reselection, and ends at the bus free after its
// COMMAND COMPLETE (or a LINKED COMMAND COMPLETE, or the next CDB of a target that stays connected), or
// at RST. Per target ID and operation code the table gives:
//   count              the commands that ended (those still under way when the run ends are counted
//                      apart)
//   good / check / other   by status byte: GOOD, CHECK CONDITION, anything else or no status at all
//   mean us, max us    the time from the selection to the bus free that ended it
//   bytes              data bytes moved, Data In and Data Out
//   MB/s               the data rate while data moved: the bytes over the time of the data phases,
//                      each from its first byte's move to its last byte's handshake
// then the bytes that came with the wrong parity, by phase (data, command, status and messages alike),
// and per target, the sense of each CHECK CONDITION as the next REQUEST SENSE of the same nexus
// fetched it (sense key, additional sense code and qualifier), or that none fetched it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bus_record.h"

namespace bench {

class CommandSummary : public BusRecordSink {
public:
    explicit CommandSummary(BusRecord& record);
    ~CommandSummary() override;
    CommandSummary(const CommandSummary&) = delete;
    CommandSummary& operator=(const CommandSummary&) = delete;

    void event(const BusEvent& e) override;
    uint32_t kinds() const override;

    struct Row {
        int target = 0;
        std::string who;  // "disk 0"
        uint8_t opcode = 0;
        uint64_t count = 0, good = 0, check = 0, other = 0;
        uint64_t total_ns = 0, max_ns = 0;
        uint64_t bytes = 0, data_ns = 0;

        double mean_us() const { return count ? double(total_ns) / double(count) / 1000.0 : 0; }
        double max_us() const { return double(max_ns) / 1000.0; }
        // Megabytes (10^6 bytes) a second while data moved; 0 without data.
        double rate_mb_s() const { return data_ns ? double(bytes) * 1000.0 / double(data_ns) : 0; }
    };
    // By target ID, then operation code.
    std::vector<Row> rows() const;

    // The sense of the CHECK CONDITIONs of one target.
    struct Sense {
        int target = 0;
        std::string who;
        bool fetched = false;  // false: no REQUEST SENSE of the nexus fetched it
        uint8_t key = 0, asc = 0, ascq = 0;
        bool has_asc = false;  // the sense data reached the additional sense code and its qualifier
        uint64_t count = 0;
    };
    std::vector<Sense> sense() const;

    // Commands whose CDB went out and that had not ended when the run ended.
    uint64_t unfinished() const;
    // Bytes the cable carried with the wrong parity in phase `p` (any connection, a command's or not).
    uint64_t parity_errors(Phase p) const { return parity_errors_[phase_bits(p) & 7]; }

    // The table as the bench report prints it (empty: the cable carried no command).
    std::string report() const;
    // The table as CSV, its first line the column names.
    std::string csv() const;
    // Writes csv() to `path`; the reason when that fails, else empty.
    std::string write_csv(const std::string& path) const;

private:
    static constexpr int kIds = 8;
    static constexpr size_t kSenseKept = 14;  // up to the additional sense code qualifier

    struct Command {
        bool active = false;
        bool disconnected = false;  // the target disconnected: the command goes on at its reselection
        bool has_status = false;
        bool completed = false;  // COMMAND COMPLETE (or LINKED) came
        uint8_t opcode = 0, status = 0;
        const char* who = "";
        uint64_t start_ns = 0, complete_ns = 0;
        uint64_t bytes = 0, data_ns = 0;
        // The data phase under way: from its first byte to its last handshake.
        bool in_data = false;
        uint64_t data_from_ns = 0, data_to_ns = 0;
        // A REQUEST SENSE's data.
        uint8_t sense[kSenseKept]{};
        size_t sense_count = 0;
    };
    // A CHECK CONDITION whose sense the nexus's next command may fetch.
    struct Pending {
        bool pending = false;
        const char* who = "";
    };

    void bytes(const BusEvent& e);
    uint64_t parity_errors_[8]{};  // by the phase's MSG, C/D and I/O
    void start_command(int initiator, int target, uint8_t opcode, uint64_t cdb_ns);
    void end_command(int initiator, int target, uint64_t end_ns);
    void close_data(Command& c);
    void sense_outcome(int target, const char* who, bool fetched, const uint8_t* sense, size_t n);
    void bus_free(uint64_t t);

    BusRecord& record_;
    Command commands_[kIds][kIds];  // [initiator][target]
    Pending pending_sense_[kIds][kIds];
    // The connection on the cable now.
    int initiator_ = -1, target_ = -1;
    const char* target_who_ = "";  // the target's kind ("disk")
    bool connection_has_cdb_ = false;  // a CDB's first byte went in this connection
    bool reselection_ = false;         // of the selection under way
    uint64_t selection_ns_ = 0;
    std::vector<uint8_t> message_;  // a Message In being put together

    std::map<std::pair<int, uint8_t>, Row> rows_;
    std::map<std::tuple<int, bool, uint8_t, uint8_t, uint8_t, bool>, Sense> sense_;
};

}  // namespace bench
