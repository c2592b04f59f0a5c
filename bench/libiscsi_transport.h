// The iSCSI unit's connection through libiscsi (built where libiscsi is installed).
//
// One iSCSI session with one connection to the target, driven with libiscsi's asynchronous calls and a
// poll loop of its own, so that every wait is bounded (IscsiUnit::kTimeoutSeconds) and given up at
// once when the interrupt check says so. A dropped connection stays dropped (no reconnection, as a
// disk that lost power): the first failure ends the session, and so does a wait that is given up.
// CHAP user and password come from the URL or from libiscsi's variables LIBISCSI_CHAP_USERNAME and
// LIBISCSI_CHAP_PASSWORD; LIBISCSI_CHAP_TARGET_USERNAME and LIBISCSI_CHAP_TARGET_PASSWORD make it
// mutual, the target then has to prove that it knows the target secret. The passwords go to libiscsi
// and nowhere else.
#pragma once

#include <memory>
#include <string>

#include "bench/iscsi_transport.h"

namespace bench {

std::unique_ptr<IscsiTransport> libiscsi_transport(const std::string& url);

}  // namespace bench
