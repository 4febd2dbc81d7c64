#pragma once

#include <utility>  // before Asio, which uses std::exchange without it

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mirrovane::testing {

// A listening socket that accepts nothing: connections complete in the system's queue and
// then hear nothing, as from a frozen gateway. Once it is gone, its URL names a closed port.
struct SilentListener {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor{
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// The URL of a loopback port where nothing listens.
inline std::string closed_port_url() {
    const SilentListener listener;
    return listener.url();
}

}  // namespace mirrovane::testing
