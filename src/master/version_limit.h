// A time limit on the relay's first words: a relay that accepts the connection but never
// sends its SSH version line would otherwise hold the login forever, since the SSH layer
// waits without limit (rightly so later on, while the operator types a one-time code).
#pragma once

#include <memory>

#include "base/error.h"
#include "transport/conn.h"

namespace master {

// `conn` with a read deadline that holds until a line starting with "SSH-" has been read
// through it, and is lifted then. A read that runs into the deadline before that fails with
// `late`, which should wrap transport::ErrTimeout.
std::unique_ptr<transport::Conn> limitUntilVersion(std::unique_ptr<transport::Conn> conn,
                                                   transport::Deadline deadline, base::Error late);

}  // namespace master
