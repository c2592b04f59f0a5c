#include "bench/scsi_bus.h"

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
    return file_ != nullptr;
}

void BusTrace::line(uint64_t time_ns, const char* format, ...) {
    if (!enabled()) return;
    char body[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    char stamped[600];
    std::snprintf(stamped, sizeof stamped, "%10llu.%03llu us  %s\n",
                  static_cast<unsigned long long>(time_ns / 1000),
                  static_cast<unsigned long long>(time_ns % 1000), body);
    if (file_) std::fputs(stamped, file_);
    if (capture_) text_ += stamped;
}

void ScsiBus::log(const char* format, ...) {
    if (!trace_.enabled()) return;
    char body[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    trace_.line(clock_.now_ns(), "%s", body);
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
