// The HTTP/WebSocket library's compiled part, once for the relay.
#include <boost/beast/src.hpp>
