// The network library's compiled part, once for the relay.
#include <boost/asio/impl/src.hpp>
