#pragma once
// A TLS client stream over a connected TCP socket, for wss:// connections. The WebSocket layer
// sees only this interface, so each platform brings its own TLS: OpenSSL on Linux, Schannel on
// Windows. The server's certificate chain is checked against the system's trust store and its
// name against the host the client asked for; a server that fails either is refused in the
// handshake.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orvik::platform {

struct TlsClientOptions {
    // The name (or address) the certificate must be for; a name is also sent as the server name.
    std::string host;
    // Tests: a PEM file of authorities trusted besides the system's store. Empty in the service.
    std::string extra_ca_file;
};

class TlsStream {
public:
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using HandshakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    virtual ~TlsStream() = default;
    virtual boost::asio::any_io_executor get_executor() = 0;
    virtual void async_handshake(HandshakeHandler handler) = 0;
    virtual void async_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void async_write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // Closes the TCP socket at once, without a TLS close notification; pending operations fail.
    virtual void close() = 0;
};

// The client side of a TLS connection over `socket`, not yet handshaken. Fails when this build
// has no TLS or the trust settings cannot be loaded, with a text saying why.
std::expected<std::unique_ptr<TlsStream>, std::string> make_tls_client(boost::asio::ip::tcp::socket socket,
                                                                       const TlsClientOptions& options);

}  // namespace orvik::platform
