// The bench's settings and end-of-run report as JSON.
#include "bench/report_json.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/bounded_file.h"
#include "bench/iscsi_unit.h"

namespace bench {

namespace {

// A setting whose absence is -1 (or 0 for a threshold that is off): null when it is off.
nlohmann::ordered_json optional_value(int64_t value, int64_t off) {
    // A default-constructed JSON value is null, so the `off` value itself never appears as a
    // number. With `off` = -1 a setting of 0 still comes out as 0; with `off` = 0 that same 0
    // becomes null.
    return value == off ? nlohmann::ordered_json() : nlohmann::ordered_json(value);
}

// Builds one disk's entry in two steps: the settings every disk has, then a group that depends on
// whether it has an iSCSI URL. The ordered JSON type keeps the keys in the order they are added
// here.
nlohmann::ordered_json disk_json(const DiskConfig& d) {
    // The library turns a braced list into an object only when every element is a pair that starts
    // with a string; an element of another shape would turn the whole list into an array.
    nlohmann::ordered_json j = {
        {"id", d.id},
        {"kind", d.iscsi_url.empty() ? "simulated" : "iscsi"},
        {"never_disconnect", d.never_disconnect},
        {"reject_sdtr", d.reject_sdtr},
        {"reject_sdtr_below_ns", optional_value(d.reject_sdtr_below_ns, 0)},
        {"min_period_ns", d.min_period_ns},
        {"max_offset", d.max_offset},
        {"unsupported_message", d.unsupported_message},
        {"parity_fault", d.parity_fault},
        {"corrupt_read", d.corrupt_read},
        {"ignore_atn", d.ignore_atn},
        {"stay_connected", d.stay_connected},
        {"save_only", d.save_only},
        {"bad_identify", d.bad_identify},
        {"wrong_data_phase", d.wrong_data_phase},
        {"drop_command", d.drop_command},
        {"reject_extended", d.reject_extended},
        {"reject_sdtr_after", optional_value(d.reject_sdtr_after, -1)},
        {"reply_offset", optional_value(d.reply_offset, -1)},
        {"reply_period_ns", optional_value(d.reply_period_ns, -1)},
    };
    // The same test chose "kind" above, so "kind" tells a reader which group of keys follows: the
    // medium and sense settings for "simulated", "url" for "iscsi".
    if (d.iscsi_url.empty()) {
        // The simulated unit's medium and sense; a real target has its own.
        j["capacity_blocks"] = d.capacity_blocks;
        j["block_size"] = d.block_size;
        j["unit_attention"] = d.unit_attention;
        j["always_check"] = d.always_check;
        j["short_sense"] = d.short_sense;
        j["short_read"] = optional_value(d.short_read, -1);
        j["zero_sense_length"] = d.zero_sense_length;
        j["write_protect_after"] = optional_value(d.write_protect_after, -1);  // writes kept, then protected
    } else {
        // The raw URL must not be written here: this object also ends up in the end-of-run report,
        // through settings_json.
        j["url"] = IscsiUnit::mask_password(d.iscsi_url);
    }
    return j;
}

// Formats a count of seconds that already stands for local time: 0 gives "1970-01-01 00:00:00" and
// 86399 gives "1970-01-01 23:59:59". Converting with the host's time zone would shift the moment a
// second time and make the text depend on the machine.
std::string local_moment_text(int64_t local_seconds) {
    const time_t t = time_t(local_seconds);
    struct tm fields {};
    gmtime_r(&t, &fields);  // the local fields counted without a time zone
    // A four-digit year needs 19 characters and the terminator; snprintf cuts off anything longer
    // than the buffer.
    char text[32];
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two additions: 124 and 0 print as
    // 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

}  // namespace

// Works from the configuration alone, so it needs no bench. Null stands for a setting that is off
// or not given, which keeps each key present whatever the configuration.
nlohmann::ordered_json settings_json(const BenchConfig& config) {
    // Room for two hex digits and the terminator, with one byte to spare. The value is text
    // because JSON has no hex numbers; 5 is shown as "05".
    char revision[4];
    std::snprintf(revision, sizeof revision, "%02X", config.chip.revision);
    const ChipFaults& f = config.chip.faults;
    // A stuck bit is given as a negative number when there is no such fault, and then the key is
    // null. Otherwise bit and level go together in a small object, such as {"bit": 3, "level": 1}.
    nlohmann::ordered_json chip = {
        {"revision", revision},
        {"fifo_bit_stuck", f.fifo_bit_stuck < 0 ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json{{"bit", f.fifo_bit_stuck}, {"level", f.fifo_bit_stuck_value}}},
        {"fifo_count_offset", f.fifo_count_offset},
        {"counter_bit_stuck", f.counter_bit_stuck < 0
                                  ? nlohmann::ordered_json()
                                  : nlohmann::ordered_json{{"bit", f.counter_bit_stuck}, {"level", f.counter_bit_stuck_value}}},
    };
    // Made an array explicitly, so that a bench without disks gives [] and not null.
    nlohmann::ordered_json disks = nlohmann::ordered_json::array();
    for (const DiskConfig& d : config.disks) disks.push_back(disk_json(d));

    nlohmann::ordered_json peer;  // null: no peer on the cable
    if (config.peer.present) {
        nlohmann::ordered_json script = nlohmann::ordered_json::array();
        for (const PeerStep step : config.peer.script) script.push_back(peer_step_name(step));
        // An empty script is reported as the string "default", so "script" is either a string or
        // an array of step names, and a reader must accept both.
        peer = {
            {"id", config.peer.id},
            {"gap_us", config.peer.gap_ns / 1000},
            {"sdtr_period_ns", config.peer.sdtr_period_ns},
            {"sdtr_offset", config.peer.sdtr_offset},
            {"sdtr_after_reset", config.peer.sdtr_after_reset},
            {"sense_allocation", config.peer.sense_allocation},
            {"script", config.peer.script.empty() ? nlohmann::ordered_json("default") : script},
        };
        const PeerFaults& pf = config.peer.faults;
        auto point = [](PeerPoint p) { return p == PeerPoint::None ? nlohmann::ordered_json() : nlohmann::ordered_json(peer_point_name(p)); };
        // Negative means the reselection never comes and is shown as "never". Zero and above are
        // divided as integers, so 1500 ns is reported as 1 microsecond.
        const int64_t delay = pf.reselect_delay_ns;
        peer["faults"] = {
            {"atn_at", point(pf.atn_at)},
            {"atn_late", pf.atn_late},
            {"atn_early", pf.atn_early},
            {"reset_at", point(pf.reset_at)},
            {"reselect", delay < 0 ? nlohmann::ordered_json("never") : nlohmann::ordered_json(delay / 1000)},  // microseconds
            {"parity_error", pf.parity_error},
            {"stop_after_bytes", pf.stop_after_bytes < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(pf.stop_after_bytes)},
        };
    }
    const Timings& t = config.timings;
    auto path = [](const std::string& p) { return p.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(p); };
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();  // the boards after the first
    for (const BoardConfig& b : config.boards)
        boards.push_back({{"id", b.id < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(b.id)},
                          {"screen", path(b.screen_path)},
                          {"keys", b.keys}});
    // The start time has a flag of its own because 0 is a valid moment: with the flag set it
    // prints as 1970-01-01 00:00:00, without it the key is null. Pace has no flag; zero or less
    // counts as not paced.
    return {
        {"board_id", config.board_id_hint},
        {"chip", chip},
        {"disks", disks},
        {"peer", peer},
        {"timings_ns",
         {{"port_access", t.port_access_ns},
          {"async_byte", t.async_byte_ns},
          {"dma_word", t.dma_word_ns},
          {"selection", t.selection_ns},
          {"command_overhead", t.command_overhead_ns},
          {"disk_access", t.disk_access_ns},
          {"reselect", t.reselect_ns}}},
        {"trace", path(config.trace_path)},
        {"trace_only", config.trace_cable_only ? nlohmann::ordered_json("cable") : nlohmann::ordered_json()},
        {"vcd", path(config.vcd_path)},
        {"summary", path(config.summary_path)},
        {"trace_limit_bytes", config.trace_limit_bytes},
        {"boards", boards},
        {"start_time", config.has_start_time ? nlohmann::ordered_json(local_moment_text(config.start_time)) : nlohmann::ordered_json()},
        {"keys", config.keys},
        {"pace", config.pace > 0 ? nlohmann::ordered_json(config.pace) : nlohmann::ordered_json()},
    };
}

// Gathers the figures from the bench's clock, peer, disks, command summary, pacer and bus, and
// puts the settings last. Wall time has to come from the caller, since the bench's own clock is
// virtual.
nlohmann::ordered_json report_json(Bench& bench, double wall_seconds) {
    const double bench_seconds = double(bench.clock().now_ns()) / 1e9;
    nlohmann::ordered_json peer;
    // Without a peer the value keeps its initial null, and the report's "peer" key is still there.
    if (const PeerInitiator* p = bench.peer()) {
        const PeerInitiator::Counts c = p->final_counts();
        peer = {
            {"id", bench.config().peer.id},
            {"commands", c.commands},
            {"good", c.good},
            {"check", c.check},
            {"miscompare", c.miscompare},
            {"aborted", c.aborted},
            {"errors", c.errors},
            {"sdtr_sent", c.sdtr_sent},
            {"sdtr_agreed", c.sdtr_agreed},
            {"sdtr_rejected", c.sdtr_rejected},
            {"bus_resets", c.bus_resets},
        };
    }
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (const DiskConfig& d : bench.config().disks) {
        DiskTarget* disk = bench.disk(d.id);
        // The cast gives null for a unit of another kind, and a disk the bench does not have is
        // handled the same way; both are skipped. "iscsi" can therefore be shorter than the
        // "disks" list in the settings, so match the two by "id", not by position.
        const auto* unit = disk ? dynamic_cast<const IscsiUnit*>(&disk->unit()) : nullptr;
        if (!unit) continue;
        const IscsiUnit::Counts& c = unit->counts();
        // The mean is the summed round trips in seconds, turned into milliseconds and divided by
        // the commands sent: 0.5 s over 250 commands is 2 ms. With none sent it is 0.0, which
        // avoids dividing by zero.
        targets.push_back({
            {"id", d.id},
            {"url", unit->shown_url()},
            {"identity", unit->identity()},
            {"capacity_blocks", unit->capacity_blocks()},
            {"block_size", unit->block_size()},
            {"sent", c.sent},
            {"good", c.good},
            {"check", c.check},
            {"check_without_sense", c.check_without_sense},
            {"network_errors", c.network_errors},
            {"mean_round_trip_ms", c.sent ? c.round_trip_s * 1e3 / double(c.sent) : 0.0},
            {"connection_lost", unit->failed()},
            {"interrupted", unit->interrupted()},
        });
    }
    // The cable's commands, as the report's table, and the sense of their CHECK CONDITIONs.
    const CommandSummary& summary = bench.summary();
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const CommandSummary::Row& r : summary.rows()) {
        char opcode[4];
        std::snprintf(opcode, sizeof opcode, "%02X", r.opcode);
        // The row holds just the opcode, so decode_cdb gets a length of 1 and must not be told of
        // more bytes. The data rate is null, not 0, for a row that spent no time on data.
        commands.push_back({
            {"target_id", r.target},
            {"target", r.who},
            {"opcode", opcode},
            {"command", decode_cdb(&r.opcode, 1)},
            {"count", r.count},
            {"good", r.good},
            {"check_condition", r.check},
            {"other", r.other},
            {"mean_us", r.mean_us()},
            {"max_us", r.max_us()},
            {"bytes", r.bytes},
            {"data_rate_mb_s", r.data_ns ? nlohmann::ordered_json(r.rate_mb_s()) : nlohmann::ordered_json()},
        });
    }
    nlohmann::ordered_json sense = nlohmann::ordered_json::array();
    for (const CommandSummary::Sense& c : summary.sense()) {
        // These keys are in every entry. The ones added below depend on what was fetched, so a
        // reader must test "fetched" before "sense_key", and must allow for "asc_ascq" and "text"
        // being absent even then.
        nlohmann::ordered_json j = {{"target_id", c.target}, {"target", c.who}, {"count", c.count}, {"fetched", c.fetched}};
        if (c.fetched) {
            j["sense_key"] = sense_key_name(c.key);
            if (c.has_asc) {
                char code[8];
                // Both codes as two hex digits, so 0x29 and 0 give "29/00": five characters and
                // the terminator in a buffer of eight.
                std::snprintf(code, sizeof code, "%02X/%02X", c.asc, c.ascq);
                j["asc_ascq"] = code;
                j["text"] = asc_ascq_meaning(c.asc, c.ascq);
            }
        }
        sense.push_back(j);
    }
    // Bytes with the wrong parity, by phase: only the phases that had any.
    nlohmann::ordered_json parity = nlohmann::ordered_json::object();
    // The order of this list is the order of the keys. A count of 0 ends the condition and adds
    // nothing, so a run without parity errors leaves the empty object {}.
    for (Phase p : {Phase::DataOut, Phase::DataIn, Phase::Command, Phase::Status, Phase::MsgOut, Phase::MsgIn})
        if (const uint64_t n = summary.parity_errors(p)) parity[phase_name(p)] = n;
    // The ratio is bench time over wall time: 30 bench seconds in 2 wall seconds give 15. It is
    // null when no wall time was measured, which also keeps a division by zero out.
    return {
        {"bench_time_s", bench_seconds},
        {"wall_time_s", wall_seconds},
        {"bench_per_wall", wall_seconds > 0 ? nlohmann::ordered_json(bench_seconds / wall_seconds) : nlohmann::ordered_json()},
        {"paced", bench.pacer() ? nlohmann::ordered_json{{"factor", bench.pacer()->factor()},
                                                         {"holds", bench.pacer()->holds()},
                                                         {"held_s", double(bench.pacer()->held_ns()) / 1e9}}
                                : nlohmann::ordered_json()},
        {"peer", peer},
        {"iscsi", targets},
        {"commands", commands},
        {"commands_unfinished", summary.unfinished()},
        {"parity_errors", parity},
        {"id_clashes", bench.bus().id_clashes()},
        {"check_condition_sense", sense},
        {"settings", settings_json(bench.config())},
    };
}

// With the library's default error handler, dump throws on invalid UTF-8 and the whole report
// would be lost. The `false` leaves valid non-ASCII characters as they are instead of escaping
// them.
std::string json_text(const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The text is complete before the file is opened, so an exception while it is built cannot leave
// an emptied file behind.
std::string write_json_file(const std::string& path, const nlohmann::ordered_json& j) {
    const std::string text = json_text(j);
    // As the bench's other files are written: a FIFO without a reader, or one whose reader has gone,
    // is a reason, never a wait or SIGPIPE.
    BoundedFile file;
    // `errno` has to be read straight after the failed open, before another call can change it.
    if (!file.open(path, UINT64_MAX)) return std::strerror(errno);
    std::string error;
    // Set before the first write, because write failures are reported through this handler and not
    // through a return value checked here. If it is called more than once, the last reason is
    // kept.
    file.on_write_error([&error](const std::string& reason) { error = reason; });
    file.write(text.data(), text.size());
    // The flush comes before `error` is returned, so a reason it hands to the handler still
    // reaches the caller.
    file.flush();
    return error;
}

}  // namespace bench
