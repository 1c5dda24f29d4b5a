// The one translation unit that compiles Asio, its TLS layer and Beast.
// Every other file includes only their declarations (separate compilation),
// which keeps rebuilds fast on small machines.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
