// TLS on Linux: OpenSSL through Asio's SSL stream.
#include "platform/tls_stream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

namespace orvik::platform {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

class OpenSslStream final : public TlsStream {
public:
    OpenSslStream(asio::ip::tcp::socket socket, ssl::context context)
        : context_(std::move(context)), stream_(std::move(socket), context_) {}

    asio::any_io_executor get_executor() override { return stream_.get_executor(); }
    void async_handshake(HandshakeHandler handler) override {
        stream_.async_handshake(ssl::stream_base::client, std::move(handler));
    }
    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        // A peer that drops the connection without a TLS close notification has still ended the
        // stream: report it as the end of the stream, as a plain socket would.
        stream_.async_read_some(buffer, [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
            if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
            std::move(handler)(ec, n);
        });
    }
    void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
        stream_.async_write_some(buffer, std::move(handler));
    }
    void close() override {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }
    ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }

private:
    ssl::context context_;  // outlives the stream that uses it
    ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

std::expected<std::unique_ptr<TlsStream>, std::string> make_tls_client(asio::ip::tcp::socket socket,
                                                                       const TlsClientOptions& options) {
    boost::system::error_code ec;
    ssl::context context(ssl::context::tls_client);
    context.set_default_verify_paths(ec);
    if (ec) return std::unexpected("loading the system's trusted certificates: " + ec.message());
    if (!options.extra_ca_file.empty()) {
        context.load_verify_file(options.extra_ca_file, ec);
        if (ec) return std::unexpected("loading " + options.extra_ca_file + ": " + ec.message());
    }
    context.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec.message());

    auto stream = std::make_unique<OpenSslStream>(std::move(socket), std::move(context));
    // The chain is checked by OpenSSL; the end certificate must also name the host (or address).
    stream->stream().set_verify_callback(ssl::host_name_verification(options.host), ec);
    if (ec) return std::unexpected(ec.message());
    asio::ip::make_address(options.host, ec);
    const bool is_address = !ec;
    if (!is_address && !SSL_set_tlsext_host_name(stream->stream().native_handle(), options.host.c_str()))
        return std::unexpected(std::string("setting the server name failed"));
    return stream;
}

}  // namespace orvik::platform
