// The one translation unit that compiles Asio and Beast; every other source only includes their
// declarations (separate compilation keeps build times sane on a small machine).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
