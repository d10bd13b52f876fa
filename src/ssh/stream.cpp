#include "ssh/stream.h"

namespace ssh {

const base::Error ErrEOF = base::Error::New("EOF");

Stream::~Stream() = default;

}  // namespace ssh
