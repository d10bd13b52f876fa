// Boost.JSON for the Windows build, compiled from its header-only form (Debian ships the
// compiled library only for Linux).
#include <boost/json/src.hpp>
