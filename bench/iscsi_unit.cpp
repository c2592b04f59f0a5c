#include "bench/iscsi_unit.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include "bench/bench_error.h"
#include "bench/scsi_codes.h"

namespace bench {

namespace {

// The name this initiator logs in with.
constexpr const char* kInitiatorName = "iqn.2026-01.test.qs4:bench";
constexpr int kLogoutSeconds = 2;
using scsi::be16;
using scsi::be32;
using scsi::Op;

// The first line of a libiscsi error text, without the line break it may end in.
std::string first_line(const char* text) {
    std::string s = text ? text : "";
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s.empty() ? "no reason given" : s;
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// libiscsi writes to its socket with writev: a target that has closed the connection would raise
// SIGPIPE and end the program. While the connection is served, SIGPIPE is blocked and one raised by
// it is taken back.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// Data direction and length of a CDB's data phase, and whether it reaches the medium.
struct Shape {
    UnitPlan::Data data = UnitPlan::Data::None;
    uint64_t length = 0;
    bool medium = false;
};

Shape shape_of(const UnitCommand& c, uint32_t block_size) {
    const uint64_t bytes = uint64_t(scsi::rw_blocks(c.cdb.data())) * block_size;
    switch (c.op()) {
        case Op::RequestSense: return {UnitPlan::Data::In, c.cdb[4], false};  // the target reads 0 as 0
        case Op::Read6:
        case Op::Read10: return {UnitPlan::Data::In, bytes, true};
        case Op::Write6:
        case Op::Write10: return {UnitPlan::Data::Out, bytes, true};
        default: return {};
    }
}

std::string sense_text(const std::vector<uint8_t>& sense) {
    if (sense.size() < 3) return "no sense data";
    char text[64];
    std::snprintf(text, sizeof text, "sense key %Xh, additional sense code %02Xh/%02Xh", sense[2] & 0x0F,
                  sense.size() > 12 ? sense[12] : 0, sense.size() > 13 ? sense[13] : 0);
    return text;
}

}  // namespace

IscsiUnit::IscsiUnit(const std::string& url, const std::string& name, Notice notice)
    : name_(name), shown_url_(mask_password(url)), notice_(std::move(notice)) {
    if (!notice_) notice_ = [](const std::string& line) { std::fprintf(stderr, "bench: %s\n", line.c_str()); };
    try {
        connecting_ = true;
        connect(url);
        connecting_ = false;
    } catch (...) {
        drop_context();
        throw;
    }
}

IscsiUnit::~IscsiUnit() {
    Pending p;  // outlives the context: a logout still in flight completes into it as cancelled
    if (ctx_ && !lost_) {
        // A clean logout, bounded: a target that does not answer it is simply left.
        SigpipeGuard guard;
        if (iscsi_logout_async(ctx_, on_complete, &p) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLogoutSeconds);
            while (!p.done && std::chrono::steady_clock::now() < deadline) {
                const int events = iscsi_which_events(ctx_);
                if (events == 0) break;
                pollfd pfd{iscsi_get_fd(ctx_), short(events), 0};
                const int n = poll(&pfd, 1, 100);
                if (n < 0 && errno != EINTR) break;
                if (iscsi_service(ctx_, n > 0 ? pfd.revents : 0) < 0) break;
            }
        }
    }
    drop_context();
}

void IscsiUnit::on_complete(iscsi_context*, int status, void*, void* private_data) {
    auto* p = static_cast<Pending*>(private_data);
    p->status = status;
    p->done = true;
}

// ---------------------------------------------------------------------------------------------------
// The connection

void IscsiUnit::connect(const std::string& url) {
    ctx_ = iscsi_create_context(kInitiatorName);
    if (!ctx_) throw BenchError(message("cannot set up an iSCSI initiator"));
    iscsi_url* u = iscsi_parse_full_url(ctx_, url.c_str());
    if (!u) {
        // libiscsi's text repeats the URL; only its line naming the part that is wrong is shown.
        std::string reason;
        const std::string error = iscsi_get_error(ctx_) ? iscsi_get_error(ctx_) : "";
        const size_t at = error.find("Could not parse");
        if (at != std::string::npos) reason = ": " + first_line(error.c_str() + at);
        throw BenchError(message("iSCSI URL " + shown_url_ + " does not parse" + reason +
                                 " (form: iscsi://[user[%password]@]host[:port]/target-iqn/lun)"));
    }
    const std::string portal = u->portal;
    const std::string target = u->target;
    const std::string user = u->user;
    password_ = u->passwd;
    url_lun_ = u->lun;
    iscsi_destroy_url(u);

    iscsi_set_targetname(ctx_, target.c_str());
    iscsi_set_session_type(ctx_, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(ctx_, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (!user.empty()) iscsi_set_initiator_username_pwd(ctx_, user.c_str(), password_.c_str());
    iscsi_set_timeout(ctx_, kTimeoutSeconds);
    iscsi_set_noautoreconnect(ctx_, 1);  // a dropped connection stays dropped, as a disk that lost power
    iscsi_set_reconnect_max_retries(ctx_, 0);
    iscsi_set_tcp_syncnt(ctx_, 2);
    iscsi_set_tcp_user_timeout(ctx_, kTimeoutSeconds * 1000);

    // On failure the context goes before the exchange it may still hold a pointer to.
    SigpipeGuard guard;
    Pending p;
    std::string why;
    auto fail = [&](const std::string& text) {
        drop_context();
        throw BenchError(message(text));
    };
    if (iscsi_connect_async(ctx_, portal.c_str(), on_complete, &p) != 0 || !wait(p, why) ||
        p.status != SCSI_STATUS_GOOD) {
        if (why.empty()) why = first_line(iscsi_get_error(ctx_));
        fail("no iSCSI target answers at " + portal + ": " + why);
    }
    p = {};
    if (iscsi_login_async(ctx_, on_complete, &p) != 0 || !wait(p, why) || p.status != SCSI_STATUS_GOOD) {
        if (why.empty()) why = first_line(iscsi_get_error(ctx_));
        replace_all(why, password_, "****");
        fail("target " + target + " at " + portal + " refused the login: " + why);
    }

    // READ CAPACITY (10): the block size, and a check that the LUN is there and is a disk. A unit
    // attention the target raises for the new session is taken here, as an initiator's driver would.
    const std::string lun_name = "LUN " + std::to_string(url_lun_) + " of " + target;
    for (int attempt = 0;; ++attempt) {
        command_ = {};
        command_.cdb[0] = uint8_t(Op::ReadCapacity10);
        command_.length = 10;
        const Counts before = counts_;
        const bool answered = execute(url_lun_, 8, false, nullptr);
        counts_ = before;  // not a command of the program
        if (!answered) fail(lun_name + ": the connection failed: " + lost_reason_);
        if (status_ == scsi::kGood && data_.size() >= 8) break;
        const bool unit_attention = status_ == scsi::kCheckCondition && sense_.size() > 2 &&
                                    (sense_[2] & 0x0F) == scsi::kUnitAttention;
        if (unit_attention && attempt < 3) continue;
        if (status_ == scsi::kCheckCondition && sense_.size() > 12 && sense_[12] == scsi::kAscLunNotSupported)
            fail(lun_name + " does not exist");
        char status[8];
        std::snprintf(status, sizeof status, "%02Xh", status_);
        fail(lun_name + " is not a disk: READ CAPACITY ends in status " + status +
             (status_ == scsi::kCheckCondition ? ", " + sense_text(sense_) : ""));
    }
    capacity_blocks_ = uint64_t(be32(data_.data())) + 1;
    block_size_ = be32(data_.data() + 4);
    data_.clear();
    status_ = scsi::kGood;
    if (block_size_ == 0) fail(lun_name + " reports a block length of 0");
}

bool IscsiUnit::wait(Pending& p, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (!p.done) {
        const int events = iscsi_which_events(ctx_);
        if (events == 0) {  // libiscsi would now wait to reconnect: the connection is gone
            why = "the connection is closed";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "no answer within " + std::to_string(kTimeoutSeconds) + " s";
            return false;
        }
        pollfd pfd{iscsi_get_fd(ctx_), short(events), 0};
        const int n = poll(&pfd, 1, int(std::min<int64_t>(left.count(), 100)));
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // A socket error (a refused connection) is read before libiscsi closes the socket: its own
        // text for it only says that it cannot reconnect.
        int socket_error = 0;
        if (n > 0 && (pfd.revents & (POLLERR | POLLHUP))) {
            socklen_t len = sizeof socket_error;
            getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &socket_error, &len);
        }
        if (iscsi_service(ctx_, n > 0 ? pfd.revents : 0) < 0) {
            why = socket_error ? std::strerror(socket_error) : first_line(iscsi_get_error(ctx_));
            return false;
        }
    }
    return true;
}

bool IscsiUnit::execute(int lun, size_t expected, bool write, std::vector<uint8_t>* out) {
    status_ = scsi::kCheckCondition;  // until the target says otherwise
    sense_.clear();
    if (!write) data_.clear();
    if (!ctx_ || lost_) return false;
    const int direction = write ? SCSI_XFER_WRITE : expected > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE;
    scsi_task* task = scsi_create_task(int(command_.length), command_.cdb.data(), direction, int(expected));
    if (!task) {
        lose("no memory for a command");
        return false;
    }
    iscsi_data data{};
    if (write) {
        data.size = out->size();
        data.data = out->data();
    }
    SigpipeGuard guard;
    Pending p;
    std::string why;
    const auto sent = std::chrono::steady_clock::now();
    if (iscsi_scsi_command_async(ctx_, lun, task, on_complete, write ? &data : nullptr, &p) != 0)
        why = first_line(iscsi_get_error(ctx_));
    else if (!wait(p, why))
        ;  // `why` says what went wrong
    else if (p.status == SCSI_STATUS_CANCELLED)
        why = "the command was cancelled";
    else if (p.status == SCSI_STATUS_TIMEOUT)
        why = "no answer within " + std::to_string(kTimeoutSeconds) + " s";
    else if (p.status == SCSI_STATUS_ERROR)
        why = first_line(iscsi_get_error(ctx_));
    if (!why.empty()) {
        lose(why);  // ends the context: a command still in flight completes as cancelled
        scsi_free_scsi_task(task);
        return false;
    }
    counts_.sent++;
    counts_.round_trip_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    status_ = uint8_t(p.status);
    if (status_ == scsi::kGood) {
        counts_.good++;
        if (!write && task->datain.size > 0)
            data_.assign(task->datain.data, task->datain.data + std::min<size_t>(size_t(task->datain.size), expected));
    } else if (status_ == scsi::kCheckCondition) {
        counts_.check++;
        // iSCSI returns the sense with the status: a two-byte length, then the sense data.
        if (task->datain.size >= 2) {
            const size_t length = std::min<size_t>(be16(task->datain.data), size_t(task->datain.size) - 2);
            sense_.assign(task->datain.data + 2, task->datain.data + 2 + length);
        }
    }
    scsi_free_scsi_task(task);
    return true;
}

void IscsiUnit::lose(const std::string& why) const {
    if (lost_) return;
    lost_ = true;
    std::string reason = why;
    replace_all(reason, password_, "****");
    lost_reason_ = reason;
    counts_.network_errors++;
    drop_context();
    if (!connecting_) notice_(message("iSCSI target " + shown_url_ + " lost: " + reason + "; the disk no longer answers selection"));
}

void IscsiUnit::drop_context() const {
    if (!ctx_) return;
    SigpipeGuard guard;
    iscsi_destroy_context(ctx_);  // commands still in flight complete as cancelled
    ctx_ = nullptr;
}

bool IscsiUnit::available() const {
    if (lost_ || !ctx_) return false;
    // Between commands nothing is expected from the target but a NOP-In: a socket that has been
    // closed on the far side means the target is gone.
    pollfd pfd{iscsi_get_fd(ctx_), short(POLLIN | POLLRDHUP), 0};
    if (poll(&pfd, 1, 0) > 0) {
        if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            lose("the target closed the connection");
        } else if (pfd.revents & POLLIN) {
            SigpipeGuard guard;
            if (iscsi_service(ctx_, POLLIN) < 0) lose(first_line(iscsi_get_error(ctx_)));
        }
    }
    return !lost_;
}

// ---------------------------------------------------------------------------------------------------
// Commands

UnitPlan IscsiUnit::start(const UnitCommand& command) {
    command_ = command;
    mode_ = Mode::None;
    status_ = scsi::kCheckCondition;  // until the target says otherwise
    sense_.clear();
    data_.clear();
    if (!available()) return UnitPlan::ends(status());

    const Shape shape = shape_of(command_, block_size_);
    if (shape.data == UnitPlan::Data::Out && shape.length > 0) {
        data_.assign(shape.length, 0);
        mode_ = Mode::PendingWrite;
        return UnitPlan::data_out(shape.length, shape.medium);
    }
    const size_t expected = shape.data == UnitPlan::Data::In ? shape.length : 0;
    if (execute(url_lun_ + command_.lun, expected, false, nullptr) && status_ == scsi::kGood && !data_.empty()) {
        mode_ = Mode::DataIn;
        return UnitPlan::data_in(data_.size(), shape.medium);
    }
    return UnitPlan::ends(status());
}

void IscsiUnit::read_data(uint64_t offset, uint8_t* out, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = offset + k < data_.size() ? data_[offset + k] : 0;
}

void IscsiUnit::write_data(uint64_t offset, const uint8_t* in, size_t n) {
    if (mode_ != Mode::PendingWrite || offset >= data_.size()) return;
    std::copy_n(in, std::min<uint64_t>(n, data_.size() - offset), data_.begin() + ptrdiff_t(offset));
}

UnitStatus IscsiUnit::finish(uint64_t transferred) {
    if (mode_ == Mode::PendingWrite) {
        if (transferred < data_.size()) {
            // The target cannot be handed part of a write: it is not sent, and its sense says why.
            status_ = scsi::kCheckCondition;
            sense_ = scsi::fixed_sense({scsi::kAbortedCommand, scsi::kAscDataPhaseError});
        } else if (available()) {
            execute(url_lun_ + command_.lun, data_.size(), true, &data_);
        } else {
            status_ = scsi::kCheckCondition;
        }
    }
    mode_ = Mode::None;
    data_.clear();
    return status();
}

UnitStatus IscsiUnit::status() const {
    return {status_, status_ == scsi::kCheckCondition ? sense_ : std::vector<uint8_t>{}};
}

void IscsiUnit::abort() {
    mode_ = Mode::None;  // a write not yet sent never reaches the target
    data_.clear();
    sense_.clear();
}

std::string IscsiUnit::report() const {
    const double mean_ms = counts_.sent ? counts_.round_trip_s * 1e3 / double(counts_.sent) : 0.0;
    char counts[200];
    std::snprintf(counts, sizeof counts,
                  "%llu commands sent, %llu good, %llu check condition, %llu network errors, "
                  "mean round trip %.3f ms",
                  static_cast<unsigned long long>(counts_.sent), static_cast<unsigned long long>(counts_.good),
                  static_cast<unsigned long long>(counts_.check),
                  static_cast<unsigned long long>(counts_.network_errors), mean_ms);
    return name_ + " (iSCSI " + shown_url_ + "): " + counts + (lost_ ? "; connection lost" : "");
}

}  // namespace bench
