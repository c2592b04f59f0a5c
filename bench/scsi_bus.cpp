#include "bench/scsi_bus.h"

#include <cerrno>
#include <cstring>
#include <set>

namespace bench {

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::DataOut: return "DATA OUT";
        case Phase::DataIn: return "DATA IN";
        case Phase::Command: return "COMMAND";
        case Phase::Status: return "STATUS";
        case Phase::MsgOut: return "MESSAGE OUT";
        case Phase::MsgIn: return "MESSAGE IN";
        case Phase::BusFree: return "BUS FREE";
    }
    return "?";
}

BusTrace::~BusTrace() {
    if (file_) std::fclose(file_);
}

bool BusTrace::open(const std::string& path) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w");
    write_failed_ = false;
    return file_ != nullptr;
}

void BusTrace::write_failed(int error) {
    if (write_failed_) return;
    write_failed_ = true;
    if (on_write_error_) on_write_error_(std::strerror(error));
}

bool BusTrace::flush() {
    if (file_ && !write_failed_ && std::fflush(file_) != 0) write_failed(errno);
    return !write_failed_;
}

namespace {

// printf into a string of whatever length the line needs (a data phase's bytes make long lines).
std::string format_line(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n >= 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n >= 0) {
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(size_t(n));
    }
    va_end(again);
    return out;
}

}  // namespace

void BusTrace::line(uint64_t time_ns, const char* format, ...) {
    if (!enabled()) return;
    va_list args;
    va_start(args, format);
    const std::string body = format_line(format, args);
    va_end(args);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10llu.%03llu us  ", static_cast<unsigned long long>(time_ns / 1000),
                  static_cast<unsigned long long>(time_ns % 1000));
    const std::string stamped = stamp + body + "\n";
    if (file_ && !write_failed_ && std::fputs(stamped.c_str(), file_) < 0) write_failed(errno);
    if (capture_) text_ += stamped;
}

void ScsiBus::log(const char* format, ...) {
    if (!trace_.enabled()) return;
    va_list args;
    va_start(args, format);
    const std::string body = format_line(format, args);
    va_end(args);
    trace_.line(clock_.now_ns(), "%s", body.c_str());
}

ScsiTarget* ScsiBus::select_target(int initiator_id, int target_id, bool atn) {
    log("ARBITRATION won by ID %d", initiator_id);
    ScsiTarget* t = targets_[target_id & 7];
    if (t && t->select(initiator_id, atn)) {
        log("SELECTION of ID %d by ID %d%s: answered", target_id, initiator_id, atn ? " with ATN" : "");
        return t;
    }
    log("SELECTION of ID %d by ID %d%s: no answer", target_id, initiator_id, atn ? " with ATN" : "");
    return nullptr;
}

bool ScsiBus::select_board(int initiator_id, int target_id, bool atn) {
    log("ARBITRATION won by ID %d", initiator_id);
    SelectionListener* l = listeners_[target_id & 7];
    bool answered = l && l->selected(initiator_id, atn);
    log("SELECTION of ID %d by ID %d%s: %s", target_id, initiator_id, atn ? " with ATN" : "",
        answered ? "answered" : "no answer");
    return answered;
}

bool ScsiBus::reselect(int target_id, int initiator_id, ScsiTarget* target) {
    log("ARBITRATION won by ID %d", target_id);
    ScsiInitiator* i = initiators_[initiator_id & 7];
    bool answered = i && i->reselected(target_id, target);
    log("RESELECTION of ID %d by ID %d: %s", initiator_id, target_id, answered ? "answered" : "no answer");
    return answered;
}

void ScsiBus::selection_enabled(int board_id) {
    for (ScsiInitiator* i : initiators_)
        if (i) i->board_listening(board_id);
}

void ScsiBus::reset() {
    log("RST: bus reset");
    for (uint8_t& m : disconnected_) m = 0;
    // A device can sit on the cable as a target and as an initiator at once; reset each object once.
    std::set<void*> done;
    for (ScsiTarget* t : targets_)
        if (t && done.insert(dynamic_cast<void*>(t)).second) t->bus_reset();
    for (ScsiInitiator* i : initiators_)
        if (i && done.insert(dynamic_cast<void*>(i)).second) i->bus_reset();
}

}  // namespace bench
