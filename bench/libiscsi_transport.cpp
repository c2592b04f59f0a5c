#include "bench/libiscsi_transport.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include "bench/iscsi_unit.h"

namespace bench {

namespace {

// The name this initiator logs in with.
constexpr const char* kInitiatorName = "iqn.2026-01.test.qs4:bench";
constexpr int kLogoutSeconds = 2;
constexpr int kPollSliceMs = 100;
using Kind = IscsiOutcome::Kind;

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

// The first line of a libiscsi error text, without the line break it may end in.
std::string first_line(const std::string& text) {
    std::string s = text.substr(0, text.find('\n'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s;
}

// libiscsi's URL errors quote the whole URL, which may hold a password; only its fixed line naming
// the part that is wrong is taken, and only when it is one of the lines libiscsi has.
std::string url_error_part(const std::string& error) {
    static constexpr const char* kParts[] = {"Could not parse '<target-iqn>'", "Could not parse <target-iqn>",
                                             "Could not parse <lun>"};
    for (const char* part : kParts)
        if (error.find(part) != std::string::npos) return part;
    return {};
}

// A failed login as libiscsi words it, told by its kind and number alone: the login exchange is where
// the CHAP secrets are used, so none of libiscsi's words for it are shown.
IscsiOutcome login_failure(const std::string& error) {
    // "Failed to log in to target. Status: <text>(<number>)": the target's login status.
    const size_t status = error.find("Status: ");
    const size_t open = error.rfind('(');
    if (status != std::string::npos && open != std::string::npos && open > status) {
        unsigned value = 0;
        size_t k = open + 1;
        for (; k < error.size() && k < open + 6 && error[k] >= '0' && error[k] <= '9'; ++k)
            value = value * 10 + unsigned(error[k] - '0');
        if (k > open + 1 && k < error.size() && error[k] == ')' && value <= 0xFFFF)
            return {Kind::LoginRejected, {}, uint16_t(value)};
    }
    // Mutual CHAP: the target's answer to the bench's challenge.
    if (error.find("Invalid CHAP_R") != std::string::npos || error.find("size of CHAP_R") != std::string::npos)
        return IscsiOutcome::failed(Kind::TargetNotProven, "its CHAP response does not match the target secret");
    if (error.find("CHAP targetname") != std::string::npos)
        return IscsiOutcome::failed(Kind::TargetNotProven, "it gives another CHAP name than the target user");
    if (error.find("did not return CHAP_") != std::string::npos)
        return IscsiOutcome::failed(Kind::TargetNotProven, "it does not answer the bench's CHAP challenge");
    if (error.find("CHAP_C") != std::string::npos)
        return IscsiOutcome::failed(Kind::Failed, "the target's CHAP challenge is malformed");
    return IscsiOutcome::failed(Kind::Failed);
}

// One exchange with the target, completed by libiscsi's callback.
struct Pending {
    bool done = false;
    int status = 0;
};

void on_complete(iscsi_context*, int status, void*, void* private_data) {
    auto* p = static_cast<Pending*>(private_data);
    p->status = status;
    p->done = true;
}

class LibiscsiTransport : public IscsiTransport {
public:
    explicit LibiscsiTransport(const std::string& url);
    ~LibiscsiTransport() override { close(); }
    LibiscsiTransport(const LibiscsiTransport&) = delete;
    LibiscsiTransport& operator=(const LibiscsiTransport&) = delete;

    const IscsiAddress& address() const override { return address_; }
    IscsiOutcome login() override;
    IscsiReply command(int lun, const uint8_t* cdb, size_t cdb_length, IscsiDirection direction, size_t expected,
                       const std::vector<uint8_t>& out) override;
    IscsiOutcome check() override;
    void logout() override;

private:
    // Serves the connection until `p` completes (Done), the connection fails, the time-out passes or
    // the interrupt check says stop.
    IscsiOutcome wait(Pending& p, int seconds);
    // How the connection went when an exchange ended without its answer.
    IscsiOutcome broken(const std::string& error_before) const;
    std::string error() const {
        const char* e = ctx_ ? iscsi_get_error(ctx_) : nullptr;
        return e ? e : "";
    }
    // Ends the session: commands still in flight complete as cancelled, into their exchanges, which
    // must still be there.
    void close();

    iscsi_context* ctx_ = nullptr;
    IscsiAddress address_;
    std::string url_error_;  // the part of the URL that does not parse
    bool parsed_ = false;
    bool mutual_without_user_ = false;  // a target user without an initiator user: refused
    // Seen on the socket during the present exchange.
    int socket_error_ = 0;
    bool hung_up_ = false;
};

LibiscsiTransport::LibiscsiTransport(const std::string& url) {
    ctx_ = iscsi_create_context(kInitiatorName);
    if (!ctx_) return;
    // The URL's user and password, or else libiscsi's variables; the target's user and password for
    // mutual CHAP from its variables.
    iscsi_url* u = iscsi_parse_full_url(ctx_, url.c_str());
    if (!u) {
        url_error_ = url_error_part(error());
        return;
    }
    parsed_ = true;
    address_.portal = u->portal;
    address_.target = u->target;
    address_.lun = u->lun;
    address_.chap = u->user[0] != '\0';
    address_.mutual_chap = address_.chap && u->target_user[0] != '\0';
    mutual_without_user_ = !address_.chap && u->target_user[0] != '\0';
    iscsi_set_targetname(ctx_, u->target);
    iscsi_set_session_type(ctx_, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(ctx_, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (address_.chap) iscsi_set_initiator_username_pwd(ctx_, u->user, u->passwd);
    if (address_.mutual_chap) iscsi_set_target_username_pwd(ctx_, u->target_user, u->target_passwd);
    explicit_bzero(u->passwd, sizeof u->passwd);  // the secrets stay in libiscsi's context alone
    explicit_bzero(u->target_passwd, sizeof u->target_passwd);
    iscsi_destroy_url(u);
    iscsi_set_timeout(ctx_, IscsiUnit::kTimeoutSeconds);
    iscsi_set_noautoreconnect(ctx_, 1);  // a dropped connection stays dropped, as a disk that lost power
    iscsi_set_reconnect_max_retries(ctx_, 0);
    iscsi_set_tcp_syncnt(ctx_, 2);
    iscsi_set_tcp_user_timeout(ctx_, IscsiUnit::kTimeoutSeconds * 1000);
}

void LibiscsiTransport::close() {
    if (!ctx_) return;
    SigpipeGuard guard;
    iscsi_destroy_context(ctx_);
    ctx_ = nullptr;
}

IscsiOutcome LibiscsiTransport::login() {
    if (!ctx_) return IscsiOutcome::failed(Kind::Failed, "cannot set up an iSCSI initiator");
    if (!parsed_) return IscsiOutcome::failed(Kind::BadUrl, url_error_);
    if (mutual_without_user_)
        return IscsiOutcome::failed(Kind::Failed, "LIBISCSI_CHAP_TARGET_USERNAME is given without "
                                                  "LIBISCSI_CHAP_USERNAME: mutual CHAP needs both");
    SigpipeGuard guard;
    // The connection: nothing secret is used yet, and libiscsi's text says what the socket met.
    Pending p;
    std::string before = error();
    IscsiOutcome o;
    if (iscsi_connect_async(ctx_, address_.portal.c_str(), on_complete, &p) != 0) {
        o = IscsiOutcome::failed(Kind::NoTarget, first_line(error()));
    } else if (o = wait(p, IscsiUnit::kTimeoutSeconds); o.ok() && p.status != SCSI_STATUS_GOOD) {
        o = broken(before);
    }
    if (!o.ok()) {
        if (o.kind == Kind::Timeout)
            o = IscsiOutcome::failed(Kind::NoTarget,
                                     "no answer within " + std::to_string(IscsiUnit::kTimeoutSeconds) + " s");
        else if (socket_error_ != 0)
            o = IscsiOutcome::failed(Kind::NoTarget, std::strerror(socket_error_));
        else if (o.kind != Kind::Interrupted)
            o = IscsiOutcome::failed(Kind::NoTarget, o.detail.empty() ? "the connection failed" : o.detail);
        close();
        return o;
    }
    // The login.
    p = {};
    before = error();
    if (iscsi_login_async(ctx_, on_complete, &p) != 0) {
        o = IscsiOutcome::failed(Kind::Failed);
    } else if (o = wait(p, IscsiUnit::kTimeoutSeconds); o.ok() && p.status != SCSI_STATUS_GOOD) {
        // A socket that failed under the login says so; else the login's own failure.
        o = socket_error_ != 0 || hung_up_ ? broken(before) : login_failure(error());
    }
    if (!o.ok()) close();
    return o;
}

IscsiOutcome LibiscsiTransport::wait(Pending& p, int seconds) {
    socket_error_ = 0;
    hung_up_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!p.done) {
        if (interrupted()) return IscsiOutcome::failed(Kind::Interrupted);
        const int events = iscsi_which_events(ctx_);
        if (events == 0) {  // libiscsi would now wait to reconnect: the connection is gone
            IscsiOutcome o = broken(this->error());
            o.kind = Kind::Closed;
            return o;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return IscsiOutcome::failed(Kind::Timeout);
        pollfd pfd{iscsi_get_fd(ctx_), short(events), 0};
        // A signal ends the poll (EINTR): the interrupt check above then sees it at once.
        const int n = poll(&pfd, 1, int(std::min<int64_t>(left.count(), kPollSliceMs)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IscsiOutcome::failed(Kind::Failed, std::string("poll: ") + std::strerror(errno));
        }
        // A socket error (a refused or reset connection) is read before libiscsi closes the socket:
        // its own text for it only says that it cannot reconnect.
        if (n > 0 && (pfd.revents & (POLLERR | POLLHUP))) {
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) socket_error_ = error;
            hung_up_ = true;
        }
        const std::string before = this->error();
        if (iscsi_service(ctx_, n > 0 ? pfd.revents : 0) < 0) {
            IscsiOutcome o = broken(before);
            o.kind = Kind::Closed;  // libiscsi has given the connection up
            return o;
        }
    }
    return {};
}

IscsiOutcome LibiscsiTransport::broken(const std::string& error_before) const {
    if (socket_error_ != 0)
        return IscsiOutcome::failed(Kind::Closed, std::string("the connection failed: ") + std::strerror(socket_error_));
    if (hung_up_) return IscsiOutcome::failed(Kind::Closed, "the target closed the connection");
    // libiscsi's text, where it says something new (it keeps the last one, a sense text too).
    const std::string now = error();
    return IscsiOutcome::failed(Kind::Failed, now != error_before ? first_line(now) : "");
}

IscsiReply LibiscsiTransport::command(int lun, const uint8_t* cdb, size_t cdb_length, IscsiDirection direction,
                                      size_t expected, const std::vector<uint8_t>& out) {
    IscsiReply reply;
    if (!ctx_) {
        reply.outcome = IscsiOutcome::failed(Kind::Closed);
        return reply;
    }
    const int xfer = direction == IscsiDirection::Write  ? SCSI_XFER_WRITE
                     : direction == IscsiDirection::Read ? SCSI_XFER_READ
                                                         : SCSI_XFER_NONE;
    uint8_t bytes[16] = {};
    std::copy_n(cdb, std::min<size_t>(cdb_length, sizeof bytes), bytes);
    const size_t length = direction == IscsiDirection::Write ? out.size() : expected;
    scsi_task* task = scsi_create_task(int(std::min<size_t>(cdb_length, sizeof bytes)), bytes, xfer, int(length));
    if (!task) {
        reply.outcome = IscsiOutcome::failed(Kind::Failed, "no memory for a command");
        return reply;
    }
    iscsi_data data{};
    if (direction == IscsiDirection::Write) {
        data.size = out.size();
        data.data = const_cast<unsigned char*>(out.data());  // libiscsi only reads it
    }
    SigpipeGuard guard;
    Pending p;
    const std::string before = error();
    if (iscsi_scsi_command_async(ctx_, lun, task, on_complete, direction == IscsiDirection::Write ? &data : nullptr,
                                 &p) != 0) {
        reply.outcome = IscsiOutcome::failed(Kind::Failed, first_line(error()));
    } else if (reply.outcome = wait(p, IscsiUnit::kTimeoutSeconds); !reply.outcome.ok()) {
        // `wait` says what went wrong
    } else if (p.status == SCSI_STATUS_TIMEOUT) {
        reply.outcome = IscsiOutcome::failed(Kind::Timeout);
    } else if (p.status == SCSI_STATUS_CANCELLED || p.status == SCSI_STATUS_ERROR) {
        // The connection under the command failed, or libiscsi gave the command up: the reason is
        // the socket's, or libiscsi's text for it (a digest error, a protocol error).
        reply.outcome = broken(before);
        if (p.status == SCSI_STATUS_CANCELLED && reply.outcome.detail.empty())
            reply.outcome.detail = "the command was cancelled";
    } else if (p.status < 0 || p.status > 0xFF) {
        reply.outcome = IscsiOutcome::failed(Kind::Failed, "the target redirects the command");
    } else {
        reply.status = uint8_t(p.status);
        if (task->datain.size > 0) reply.data.assign(task->datain.data, task->datain.data + task->datain.size);
    }
    if (!reply.outcome.ok()) close();  // before the task goes: a command in flight completes into `p`
    scsi_free_scsi_task(task);
    return reply;
}

IscsiOutcome LibiscsiTransport::check() {
    if (!ctx_) return IscsiOutcome::failed(Kind::Closed);
    // Between commands nothing is expected from the target but a NOP-In: a socket that has been
    // closed on the far side means the target is gone.
    pollfd pfd{iscsi_get_fd(ctx_), short(POLLIN | POLLRDHUP), 0};
    if (poll(&pfd, 1, 0) <= 0) return {};
    socket_error_ = 0;
    hung_up_ = false;
    IscsiOutcome o;
    if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        o = IscsiOutcome::failed(Kind::Closed, error ? std::string("the connection failed: ") + std::strerror(error)
                                                     : "the target closed the connection");
    } else if (pfd.revents & POLLIN) {
        SigpipeGuard guard;
        const std::string before = error();
        if (iscsi_service(ctx_, POLLIN) < 0) o = IscsiOutcome::failed(Kind::Closed, broken(before).detail);
    }
    if (!o.ok()) close();
    return o;
}

void LibiscsiTransport::logout() {
    if (!ctx_) return;
    Pending p;  // outlives the context: a logout still in flight completes into it as cancelled
    {
        SigpipeGuard guard;
        if (iscsi_logout_async(ctx_, on_complete, &p) == 0) wait(p, kLogoutSeconds);
    }
    close();
}

}  // namespace

std::unique_ptr<IscsiTransport> libiscsi_transport(const std::string& url) {
    return std::make_unique<LibiscsiTransport>(url);
}

}  // namespace bench
