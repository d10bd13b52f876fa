/*
 * Defines the shared stream error values and Stream's virtual destructor.
 */
#include "ssh/stream.h"

namespace ssh {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrInterrupted = base::Error::New("read interrupted");

Stream::~Stream() = default;

}  // namespace ssh
