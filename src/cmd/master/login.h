// The front end's relay login: key, pinned relay key, the connecting line, the one-time code.
#pragma once

#include <memory>

#include "base/error.h"
#include "master/config.h"
#include "master/relay_session.h"

namespace cmd {

base::Result<std::shared_ptr<master::Client>> login(const master::FileConfig& cfg);

}  // namespace cmd
