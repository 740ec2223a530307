// The network library's compiled part, once for the relay.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
