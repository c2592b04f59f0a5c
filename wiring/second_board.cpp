/*
 * Runs the program of board 1 in its own thread, taking turns through the bench's scheduler. run()
 * enters the scheduler before the program starts, and records in ended_ how it ended for report()
 * to read.
 */
#include "wiring/second_board.h"

#include <exception>

namespace qs4 {

SecondBoard::SecondBoard(bench::Bench& bench, const std::string& keys, const std::string& screen_path)
    : bench_(bench), platform_(bench.board(1)), host_(platform_, keys, screen_path), program_(host_),
      has_screen_file_(!screen_path.empty()) {}

SecondBoard::~SecondBoard() { stop(); }

void SecondBoard::start() {
    thread_ = std::thread([this] { run(); });
}

void SecondBoard::run() {
    bench::Scheduler& turns = *bench_.scheduler();
    try {
        turns.enter(1);
        program_.run();
        ended_ = "quit";
    } catch (const bench::BenchStopped&) {
        host_.flush();
        // A stopped run leaves without finish(1), unlike the other endings, which go on to it.
        return;  // the run ended while the program waited
    } catch (const EndOfInput&) {
        ended_ = "its keys ran out";
    } catch (const std::exception& e) {
        ended_ = std::string("stopped: ") + e.what();
    }
    host_.flush();
    turns.finish(1);
}

void SecondBoard::stop() {
    // Makes a call before start(), or a second one from the destructor, do nothing.
    if (!thread_.joinable()) return;
    // The scheduler must stop before the join, or the join could wait for a program that is itself
    // still waiting for its turn.
    bench_.scheduler()->stop();
    thread_.join();
}

std::string SecondBoard::report() const {
    std::string out = "second board ID " + std::to_string(int(program_.parms.mid));
    out += ended_.empty() ? ": its program was still running" : ": its program " + ended_;
    if (!has_screen_file_) out += "; its last screen:\n" + host_.screen();
    return out;
}

}  // namespace qs4
