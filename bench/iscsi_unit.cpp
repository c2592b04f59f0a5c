/*
 * Presents a logical unit of an iSCSI target as the disk behind the bench's SCSI target, using a
 * transport that only carries CDBs and their answers. Construction logs in and identifies the
 * disk, and throws if it cannot be used, so a finished unit has a known capacity and a nonzero
 * block size. After that each command runs through start(), the data calls and finish(). A command
 * without write data is sent in start() and its answer waits in data_, while a write gathers its
 * bytes there and is sent only in finish(). A failed exchange marks the unit lost for good, and
 * later commands then end in CHECK CONDITION without being sent.
 */
#include "bench/iscsi_unit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/bench_error.h"
#include "bench/scsi_codes.h"

namespace bench {

namespace {

using scsi::be16;
using scsi::be32;
using scsi::Op;
using Kind = IscsiOutcome::Kind;

constexpr size_t kInquiryLength = 36;  // the standard data: vendor, product and revision included
constexpr uint8_t kReadCapacity16 = 0x9E;  // SERVICE ACTION IN (16), service action 10h
constexpr uint8_t kReadCapacity16Action = 0x10;
constexpr uint8_t kDirectAccess = 0x00;

// Data direction and length of a CDB's data phase, and whether it reaches the medium.
struct Shape {
    UnitPlan::Data data = UnitPlan::Data::None;
    uint64_t length = 0;
    bool medium = false;
};

// The length is taken from the CDB alone, before anything is sent. When rw_blocks() gives 8 for a
// READ (10) on a disk of 512-byte blocks, the data phase is 8 * 512 = 4096 bytes. The product is
// formed in 64 bits so that a large block size cannot overflow it.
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

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value & 0xFF);
    return text;
}

// Reads the fixed sense format: the key is the low four bits of byte 2, the additional code is
// byte 12 and its qualifier byte 13. Fewer than 3 bytes hold no key at all; sense that stops
// before byte 12 or 13 shows 00h for the absent part.
std::string sense_text(const std::vector<uint8_t>& sense) {
    if (sense.size() < 3) return "no sense data";
    char text[64];
    std::snprintf(text, sizeof text, "sense key %Xh, additional sense code %02Xh/%02Xh", sense[2] & 0x0F,
                  sense.size() > 12 ? sense[12] : 0, sense.size() > 13 ? sense[13] : 0);
    return text;
}

// The peripheral device types of INQUIRY byte 0, bits 4-0.
const char* device_type_name(uint8_t type) {
    switch (type) {
        case 0x00: return "direct access";
        case 0x01: return "sequential access, a tape";
        case 0x02: return "printer";
        case 0x03: return "processor";
        case 0x04: return "write-once";
        case 0x05: return "CD/DVD";
        case 0x06: return "scanner";
        case 0x07: return "optical memory";
        case 0x08: return "medium changer";
        case 0x09: return "communications";
        case 0x0C: return "storage array controller";
        case 0x0D: return "enclosure services";
        case 0x0E: return "simplified direct access";
        case 0x0F: return "optical card";
        case 0x11: return "object-based storage";
        case 0x12: return "automation/drive interface";
        case 0x14: return "host-managed zoned block";
        case 0x1E: return "well-known logical unit";
        case 0x1F: return "unknown or no device type";
        default: return "reserved";
    }
}

// The status classes and details of a refused iSCSI login.
std::string login_status_text(uint16_t status) {
    struct Entry {
        uint16_t status;
        const char* text;
    };
    static constexpr Entry kStatuses[] = {
        {0x0101, "the target has moved temporarily"},
        {0x0102, "the target has moved permanently"},
        {0x0200, "initiator error"},
        {0x0201, "authentication failed"},
        {0x0202, "this initiator is not authorized for the target"},
        {0x0203, "no such target"},
        {0x0204, "the target has been removed"},
        {0x0205, "unsupported iSCSI version"},
        {0x0206, "too many connections"},
        {0x0207, "a login parameter is missing"},
        {0x0208, "the connection cannot join the session"},
        {0x0209, "the session type is not supported"},
        {0x020A, "no such session"},
        {0x020B, "the request is not allowed during login"},
        {0x0300, "target error"},
        {0x0301, "the service is unavailable"},
        {0x0302, "the target is out of resources"},
    };
    // The number is kept beside the words: 0201h becomes "authentication failed (login status
    // 0201h)". A status outside the table is told by its number alone.
    char number[24];
    std::snprintf(number, sizeof number, "login status %04Xh", status);
    for (const Entry& e : kStatuses)
        if (e.status == status) return std::string(e.text) + " (" + number + ")";
    return number;
}

// INQUIRY's vendor, product and revision, each without its padding, printable ASCII only.
std::string identity_of(const std::vector<uint8_t>& inquiry) {
    std::string out;
    // Each pair is a half-open byte range of the standard data, so the last one ends at 36, the
    // length that connect() asks for. A shorter answer only cuts or empties the fields it does not
    // reach.
    const std::pair<size_t, size_t> fields[] = {{8, 16}, {16, 32}, {32, 36}};
    for (auto [from, to] : fields) {
        std::string field;
        for (size_t k = from; k < to && k < inquiry.size(); ++k)
            field += inquiry[k] >= 0x20 && inquiry[k] < 0x7F ? char(inquiry[k]) : '?';
        while (!field.empty() && field.back() == ' ') field.pop_back();
        while (!field.empty() && field.front() == ' ') field.erase(0, 1);
        // A field that was all spaces is skipped before the separator is added, so a blank vendor
        // leaves neither a leading nor a double space.
        if (field.empty()) continue;
        if (!out.empty()) out += ' ';
        out += field;
    }
    return out;
}

// The product is taken in floating point, where a huge capacity loses some precision but does not
// wrap. 2097152 blocks of 512 bytes are exactly 1.0 GiB; 204800 blocks stay below that limit and
// show as 100.0 MiB.
std::string size_text(uint64_t blocks, uint32_t block_size) {
    const double bytes = double(blocks) * double(block_size);
    char text[32];
    if (bytes >= double(1ull << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(1ull << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / double(1ull << 20));
    return text;
}

// Why a connection is lost, in the unit's words where the transport has none.
std::string reason_text(const IscsiOutcome& o) {
    // The transport's own detail wins, since it is more exact than the general words chosen by
    // kind below.
    if (!o.detail.empty()) return o.detail;
    switch (o.kind) {
        case Kind::Timeout: return "no answer within " + std::to_string(IscsiUnit::kTimeoutSeconds) + " s";
        case Kind::Interrupted: return "the wait was given up: the program is being ended";
        case Kind::Closed: return "the connection is closed";
        default: return "the command failed";
    }
}

}  // namespace

IscsiUnit::IscsiUnit(std::unique_ptr<IscsiTransport> transport, const std::string& shown_url,
                     const std::string& name, Notice notice)
    : transport_(std::move(transport)), name_(name), shown_url_(shown_url), notice_(std::move(notice)) {
    if (!notice_) notice_ = [](const std::string& line) { std::fprintf(stderr, "bench: %s\n", line.c_str()); };
    // While this is set, lose() and execute() give no notices: a failure during construction
    // reaches the caller as the exception. If connect() throws, the destructor does not run, so no
    // logout() is called from there either.
    connecting_ = true;
    connect();  // throws; the transport goes with the unit that was not built
    connecting_ = false;
    std::string line = "iSCSI target " + shown_url_ + ": ";
    if (!identity_.empty()) line += "\"" + identity_ + "\", ";
    line += "a disk of " + std::to_string(capacity_blocks_) + " blocks of " + std::to_string(block_size_) +
            " bytes (" + size_text(capacity_blocks_, block_size_) + ")";
    if (block_size_ != 512) line += "; the program's setup block size must be the same for whole data phases";
    notice_(message(line));
}

IscsiUnit::~IscsiUnit() {
    // A lost connection has nobody to log out from, and an interrupted wait also counts as lost,
    // so both skip the logout.
    if (!lost_) transport_->logout();  // bounded; given up at once when interrupted
}

// ---------------------------------------------------------------------------------------------------
// The connection

void IscsiUnit::refuse(const std::string& text) { throw BenchError(message(text)); }

// Either returns with the identity, block size and capacity filled in or leaves by an exception.
// refuse() always throws, which is why the cases below need no break and why the code after each
// check can rely on what was checked.
void IscsiUnit::connect() {
    const IscsiOutcome login = transport_->login();
    const IscsiAddress& a = transport_->address();
    const std::string at = a.target + " at " + a.portal;
    switch (login.kind) {
        case Kind::Done: break;
        case Kind::BadUrl:
            refuse("iSCSI URL " + shown_url_ + " does not parse" + (login.detail.empty() ? "" : ": " + login.detail) +
                   " (form: iscsi://[user[%password]@]host[:port]/target-iqn/lun)");
        case Kind::NoTarget: refuse("no iSCSI target answers at " + a.portal + ": " + reason_text(login));
        case Kind::LoginRejected: {
            // Only 0201h and 0202h concern who the initiator is, so only they get a hint about
            // CHAP. The hint depends on whether a user was given at all.
            std::string hint;
            if (login.login_status == 0x0201 || login.login_status == 0x0202)
                hint = a.chap ? "; the target does not take the CHAP user and password given"
                              : "; no CHAP user is given (LIBISCSI_CHAP_USERNAME, LIBISCSI_CHAP_PASSWORD)";
            refuse("target " + at + " refused the login: " + login_status_text(login.login_status) + hint);
        }
        case Kind::TargetNotProven:
            refuse("the bench refused target " + at + " (mutual CHAP): " + reason_text(login) +
                   " (LIBISCSI_CHAP_TARGET_USERNAME, LIBISCSI_CHAP_TARGET_PASSWORD)");
        // A bare Failed gets its own words here, because reason_text() would speak of a failed
        // command when none has been sent yet.
        default:
            refuse("cannot log in to target " + at + ": " +
                   (login.kind == Kind::Failed && login.detail.empty() ? "the login did not complete" : reason_text(login)));
    }
    // Kept as the base for later commands: start() and finish() add the LUN of the bench command
    // to it.
    url_lun_ = a.lun;
    const std::string lun_name = "LUN " + std::to_string(url_lun_) + " of " + a.target;
    // Called after an answer that was not GOOD, while status_ and sense_ still belong to it. Byte
    // 12 of the sense separates a LUN that does not exist from one that is there but refuses the
    // command.
    auto unusable = [&](const char* command) {
        if (status_ == scsi::kCheckCondition && sense_.size() > 12 && sense_[12] == scsi::kAscLunNotSupported)
            refuse(lun_name + " does not exist");
        refuse(lun_name + " cannot be used: " + command + " ends in status " + hex2(status_) +
               (status_ == scsi::kCheckCondition ? ", " + sense_text(sense_) : ""));
    };

    // INQUIRY: there, and a disk.
    ask({uint8_t(Op::Inquiry), 0, 0, 0, uint8_t(kInquiryLength), 0}, kInquiryLength);
    if (status_ != scsi::kGood) unusable("INQUIRY");
    if (data_.empty()) refuse(lun_name + " cannot be used: INQUIRY returns no data");
    // Byte 0 packs two fields: the qualifier in the top three bits and the device type in the low
    // five. 05h is a connected CD/DVD (qualifier 0, type 05h), and 7Fh gives qualifier 3 and type
    // 1Fh, a LUN that does not exist.
    const uint8_t qualifier = data_[0] >> 5;
    const uint8_t type = data_[0] & 0x1F;
    if (qualifier == 3) refuse(lun_name + " does not exist");
    if (qualifier != 0)
        refuse(lun_name + " has no device connected (peripheral qualifier " + std::to_string(qualifier) + ")");
    if (type != kDirectAccess)
        refuse(lun_name + " is not a disk: its peripheral device type is " + hex2(type) + " (" +
               device_type_name(type) + ")");
    identity_ = identity_of(data_);

    // READ CAPACITY (10), or (16) for a disk past what 32 bits address.
    ask({uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    if (status_ != scsi::kGood) unusable("READ CAPACITY");
    if (data_.size() < 8)
        refuse(lun_name + " cannot be used: READ CAPACITY returns " + std::to_string(data_.size()) + " bytes of 8");
    // This is the address of the last block, not the number of blocks; the count is made from it
    // once the final value is known.
    uint64_t last = be32(data_.data());
    block_size_ = be32(data_.data() + 4);
    // FFFFFFFFh is how READ CAPACITY (10) says that the address does not fit in 32 bits. The long
    // form then replaces both values. It asks for 32 bytes, but only the first 12 are needed:
    // eight of address and four of block length.
    if (last == 0xFFFFFFFF) {
        ask({kReadCapacity16, kReadCapacity16Action, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        if (status_ != scsi::kGood) unusable("READ CAPACITY (16)");
        if (data_.size() < 12)
            refuse(lun_name + " cannot be used: READ CAPACITY (16) returns " + std::to_string(data_.size()) +
                   " bytes of 12");
        last = uint64_t(be32(data_.data())) << 32 | be32(data_.data() + 4);
        block_size_ = be32(data_.data() + 8);
    }
    if (block_size_ == 0) refuse(lun_name + " reports a block length of 0");
    // Blocks count from 0, so a last address of 2047 means 2048 blocks.
    capacity_blocks_ = last + 1;
    // The answers to the identification commands are dropped, so that none of their data or sense
    // is left for the first command of the program.
    data_.clear();
    sense_.clear();
    status_ = scsi::kGood;
}

// Runs one identification command and leaves the answer in status_, sense_ and data_ for connect()
// to judge. A lost connection ends in refuse(), so a return means that the target answered, though
// not necessarily with GOOD.
void IscsiUnit::ask(const std::vector<uint8_t>& cdb, size_t expected) {
    for (int attempt = 0;; ++attempt) {
        // execute() sends what is in command_, so the CDB has to be put there first. It is rebuilt
        // on each attempt.
        command_ = {};
        std::copy_n(cdb.begin(), std::min(cdb.size(), command_.cdb.size()), command_.cdb.begin());
        command_.length = cdb.size();
        const Counts before = counts_;
        const bool answered = execute(url_lun_, expected, IscsiDirection::Read);
        counts_ = before;  // not a command of the program
        if (!answered) {
            const IscsiAddress& a = transport_->address();
            refuse("LUN " + std::to_string(url_lun_) + " of " + a.target + ": the connection failed: " + lost_reason_);
        }
        const bool unit_attention = status_ == scsi::kCheckCondition && sense_.size() > 2 &&
                                    (sense_[2] & 0x0F) == scsi::kUnitAttention;
        // A target commonly reports a unit attention once to a new initiator and then carries out
        // the repeated command. Attempts 0 to 3 make at most four sends; a unit attention on the
        // fourth is handed to the caller like any other bad status.
        if (!unit_attention || attempt == 3) return;
    }
}

// Sends command_ and returns true if the target answered, whatever its status; false means the
// connection is lost, and status_ then stays CHECK CONDITION with no sense. For a write, data_ is
// the payload, so it must hold the whole of it before the call and is not cleared here.
bool IscsiUnit::execute(int lun, size_t expected, IscsiDirection direction) {
    status_ = scsi::kCheckCondition;  // until the target says otherwise
    sense_.clear();
    if (direction != IscsiDirection::Write) data_.clear();
    if (lost_) return false;
    // A read of zero bytes goes out as a command without a data phase. Callers can therefore pass
    // Read for commands that carry no data.
    if (direction == IscsiDirection::Read && expected == 0) direction = IscsiDirection::None;
    const auto sent = std::chrono::steady_clock::now();
    IscsiReply reply = transport_->command(lun, command_.cdb.data(), command_.length, direction, expected, data_);
    if (!reply.outcome.ok()) {
        lose(reply.outcome);
        return false;
    }
    // Only answered commands get this far, so the mean round trip in report() is not stretched by
    // waits that ended in a failure.
    counts_.sent++;
    counts_.round_trip_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    status_ = reply.status;
    if (status_ == scsi::kCheckCondition) {
        counts_.check++;
        // iSCSI returns the sense with the status: a two-byte length, then the sense data.
        if (reply.data.size() >= 2) {
            // The stated length is capped by the bytes that really came. A data segment of 20
            // bytes with SenseLength 18 gives 18 bytes of sense; if it states 96, still only 18
            // are taken.
            const size_t length = std::min<size_t>(be16(reply.data.data()), reply.data.size() - 2);
            sense_.assign(reply.data.begin() + 2, reply.data.begin() + 2 + ptrdiff_t(length));
        }
        // Counts every such answer but gives the notice for the first only, because the old value
        // is compared with 0. The test of connecting_ comes before the increment, so answers
        // during setup are not counted.
        if (sense_.empty() && !connecting_ && counts_.check_without_sense++ == 0)
            notice_(message("iSCSI target " + shown_url_ + " answered CHECK CONDITION without sense data (operation code " +
                            hex2(command_.cdb[0]) +
                            "); the next REQUEST SENSE goes to the target, which may report NO SENSE"));
        return true;
    }
    // Statuses other than GOOD and CHECK CONDITION, such as BUSY, count as sent only, and any data
    // that came with them is not kept.
    if (status_ == scsi::kGood) counts_.good++;
    // The data the target sent, never more than the command asked for.
    if (direction == IscsiDirection::Read && status_ == scsi::kGood)
        data_.assign(reply.data.begin(), reply.data.begin() + ptrdiff_t(std::min(reply.data.size(), expected)));
    return true;
}

// Only the first cause is recorded; later calls change nothing. It can be reached from the const
// available(), so the state it sets must be changeable in a const unit.
void IscsiUnit::lose(const IscsiOutcome& why) const {
    if (lost_) return;
    lost_ = true;
    lost_reason_ = reason_text(why);
    if (why.kind == Kind::Interrupted) {
        interrupted_ = true;  // the program ends right after this: no notice, no count
        return;
    }
    counts_.network_errors++;
    // During setup the reason is not announced here: ask() puts lost_reason_ into the exception
    // instead.
    if (!connecting_)
        notice_(message("iSCSI target " + shown_url_ + " lost: " + lost_reason_ + "; the disk no longer answers selection"));
}

bool IscsiUnit::available() const {
    if (lost_) return false;
    // The connection is polled even when no command is running, so a target that closed it while
    // idle is noticed before the next command is sent. Once lost, the unit never becomes available
    // again.
    if (const IscsiOutcome o = transport_->check(); !o.ok()) lose(o);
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
    // A lost unit answers with CHECK CONDITION and empty sense, as both were set just above.
    if (!available()) return UnitPlan::ends(status());

    const Shape shape = shape_of(command_, block_size_);
    // A write with a length is not sent yet, as its data must first come over the bench bus. A
    // write of zero blocks has nothing to wait for and takes the path below at once.
    if (shape.data == UnitPlan::Data::Out && shape.length > 0) {
        // The data are kept as they come: a CDB that asks for far more than the initiator sends
        // costs no more memory than what was sent.
        write_length_ = shape.length;
        mode_ = Mode::PendingWrite;
        return UnitPlan::data_out(shape.length, shape.medium);
    }
    const size_t expected = shape.data == UnitPlan::Data::In ? shape.length : 0;
    // The LUNs add up: with LUN 2 in the URL, a bench command to LUN 1 goes to LUN 3 of the
    // target. The plan then promises the bytes that really came, so a 4096-byte read answered with
    // 512 bytes gets a data phase of 512.
    if (execute(url_lun_ + command_.lun, expected, IscsiDirection::Read) && status_ == scsi::kGood && !data_.empty()) {
        mode_ = Mode::DataIn;
        return UnitPlan::data_in(data_.size(), shape.medium);
    }
    // Reached by a failed exchange, a status other than GOOD, and a GOOD answer without data; none
    // of them has a data phase.
    return UnitPlan::ends(status());
}

void IscsiUnit::read_data(uint64_t offset, uint8_t* out, size_t n) {
    // The offset counts from the start of the data and nothing is used up, so the same part can be
    // read again. Bytes past the end read as zero: with 36 bytes held, 8 bytes from offset 32 are
    // four real ones and four zeros.
    for (size_t k = 0; k < n; ++k) out[k] = offset + k < data_.size() ? data_[offset + k] : 0;
}

void IscsiUnit::write_data(uint64_t offset, const uint8_t* in, size_t n) {
    // An offset at or past the planned length is refused first; otherwise end - offset below would
    // wrap around.
    if (mode_ != Mode::PendingWrite || offset >= write_length_) return;
    // Bytes past the planned length are cut off. With 1024 planned, 512 bytes at offset 768 end at
    // 1024, so the first 256 are kept.
    const size_t end = size_t(std::min<uint64_t>(offset + n, write_length_));
    // The buffer only grows. Bytes sent again for the same offset overwrite the earlier ones, and
    // a gap before a later piece is filled with zeros.
    if (data_.size() < end) data_.resize(end, 0);
    std::copy_n(in, end - offset, data_.begin() + ptrdiff_t(offset));
}

UnitStatus IscsiUnit::finish(uint64_t transferred) {
    if (mode_ == Mode::PendingWrite) {
        // Both the count from the bus side and the bytes held must reach the full length. If 512
        // of 1024 bytes came, the command ends in ABORTED COMMAND and the medium is not touched.
        if (transferred < write_length_ || data_.size() < write_length_) {
            // The target cannot be handed part of a write: it is not sent, and its sense says why.
            status_ = scsi::kCheckCondition;
            sense_ = scsi::fixed_sense({scsi::kAbortedCommand, scsi::kAscDataPhaseError});
        } else if (available()) {
            execute(url_lun_ + command_.lun, data_.size(), IscsiDirection::Write);
        } else {
            status_ = scsi::kCheckCondition;
        }
    }
    // A command sent in start() needs no more work here: its status and sense are still held from
    // then, and only its data is released.
    mode_ = Mode::None;
    data_.clear();
    return status();
}

UnitStatus IscsiUnit::status() const {
    return {status_, status_ == scsi::kCheckCondition ? sense_ : std::vector<uint8_t>{}};
}

void IscsiUnit::abort() {
    // Other commands were already carried out by the target in start(); for them only the fetched
    // answer is thrown away.
    mode_ = Mode::None;  // a write not yet sent never reaches the target
    data_.clear();
    sense_.clear();
}

std::string IscsiUnit::report() const {
    // With nothing sent the mean is 0 rather than a division by zero. Two commands that took 0.005
    // s together show as 2.500 ms.
    const double mean_ms = counts_.sent ? counts_.round_trip_s * 1e3 / double(counts_.sent) : 0.0;
    char counts[200];
    std::snprintf(counts, sizeof counts,
                  "%llu commands sent, %llu good, %llu check condition, %llu network errors, "
                  "mean round trip %.3f ms",
                  static_cast<unsigned long long>(counts_.sent), static_cast<unsigned long long>(counts_.good),
                  static_cast<unsigned long long>(counts_.check),
                  static_cast<unsigned long long>(counts_.network_errors), mean_ms);
    std::string out = name_ + " (iSCSI " + shown_url_ + "): " + counts + "; " + std::to_string(capacity_blocks_) +
                      " blocks of " + std::to_string(block_size_) + " bytes";
    if (counts_.check_without_sense)
        out += "; " + std::to_string(counts_.check_without_sense) + " check condition without sense data";
    // An interrupted unit is also marked lost, so this has to be tested first or it would be
    // reported as a lost connection.
    if (interrupted_) out += "; a command abandoned when the program was interrupted";
    else if (lost_) out += "; connection lost";
    return out;
}

}  // namespace bench
