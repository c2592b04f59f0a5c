/*
 * Runs one further board's program from scripted keys and words its ending for the report. start()
 * hands run() to the bench's scheduler under the board's index; run() turns each way of ending
 * into text in ended_, which report() reads. stop() goes to the scheduler shared by the boards, so
 * one call serves them all.
 */
#include "wiring/board_program.h"

#include <exception>

namespace qs4 {

namespace {

// A negative ID adds nothing. ID 3 with keys "x" gives "sm3\rqx", so the ID is entered before the
// script's own keys.
std::string keys_with_id(const bench::BoardConfig& config) {
    if (config.id < 0) return config.keys;
    return "sm" + std::to_string(config.id) + "\rq" + config.keys;
}

}  // namespace

// Members initialise in declaration order: the screen file must be opened before host_ is built,
// since host_ gets a null sink when there is no file or it did not open.
BoardProgram::BoardProgram(bench::Bench& bench, int index, const bench::BoardConfig& config)
    : bench_(bench), index_(index), platform_(bench.board(index)), screen_file_(bench.board(index)),
      has_screen_file_(!config.screen_path.empty()),
      screen_opened_(has_screen_file_ && screen_file_.open(config.screen_path, bench.config().trace_limit_bytes)),
      host_(platform_, keys_with_id(config), screen_opened_ ? &screen_file_ : nullptr), program_(host_) {}

BoardProgram::~BoardProgram() { stop(); }

void BoardProgram::start() {
    bench_.scheduler()->start(index_, [this] { run(); });
}

void BoardProgram::run() {
    // No stack switch may happen inside a handler: each one only notes how the program ended.
    try {
        program_.run();
        ended_ = "quit";
    } catch (const bench::BenchStopped&) {
        // The run ended while the program waited.
    } catch (const EndOfInput&) {
        ended_ = "its keys ran out";
    } catch (const std::exception& e) {
        ended_ = std::string("stopped: ") + e.what();
    }
    host_.flush();
}

void BoardProgram::stop() {
    if (bench::Scheduler* s = bench_.scheduler()) s->stop();
}

std::string BoardProgram::report() const {
    static const char* const kOrdinal[] = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth"};
    std::string out = std::string(index_ < 8 ? kOrdinal[index_] : "another") + " board ID " +
                      std::to_string(int(program_.parms.mid));
    out += ended_.empty() ? ": its program was still running" : ": its program " + ended_;
    if (!has_screen_file_) out += "; its last screen:\n" + host_.screen();
    return out;
}

}  // namespace qs4
