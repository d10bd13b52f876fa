/*
 * Supplies the shared timeout error and a two-way deadline that stops at the first failure.
 */
#include "transport/conn.h"

namespace transport {

const base::Error ErrTimeout = base::Error::New("i/o timeout");

base::Error Conn::setDeadline(Deadline d) {
  if (base::Error err = setReadDeadline(d)) return err;
  return setWriteDeadline(d);
}

}  // namespace transport
