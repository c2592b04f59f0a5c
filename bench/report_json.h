// The bench's settings and its end-of-run report as JSON, for scripts that read a run (`--report FILE`,
// and the soak's summary). The same figures as the report on standard error: bench time, wall time,
// the peer initiator's counts and each real target's; plus every setting the bench ran with.
#pragma once

#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/config.h"

namespace bench {

// Every setting of the bench: the chip and its faults, the disks and what each one does, the peer
// initiator, the timings, the outputs, the second board and the clock. A password in an iSCSI URL is
// shown as ****.
nlohmann::ordered_json settings_json(const BenchConfig& config);

// The report of a run that took `wall_seconds` of wall time, with the settings under "settings".
nlohmann::ordered_json report_json(Bench& bench, double wall_seconds);

// `j` as text for a file: indented, ended by a line break. Bytes that are not UTF-8 (a path, a key
// typed on a board) come out as U+FFFD instead of stopping the dump.
std::string json_text(const nlohmann::ordered_json& j);
// Writes json_text(j) to `path` (created or emptied); the reason when that fails, else empty.
std::string write_json_file(const std::string& path, const nlohmann::ordered_json& j);

}  // namespace bench
