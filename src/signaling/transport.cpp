// The one translation unit that holds Boost.Beast: the WebSocket over TCP or over the platform's
// TLS stream.
#include "signaling/transport.hpp"

#include <algorithm>
#include <concepts>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/tls_stream.hpp"
#include "signaling/codec.hpp"
#include "signaling/inbound_filter.hpp"

namespace orvik::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The library limit on one inbound message; the protocol's own, much smaller limit is applied to
// whole messages once they have been read.
constexpr std::size_t READ_MESSAGE_MAX = std::size_t{64} << 20;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    for (char c : url) {
        // Nothing of the URL may break the request line or a header of the handshake.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::unexpected(std::string("invalid character in URL"));
    }
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected(std::string("URL without a scheme"));
    const auto scheme = url.substr(0, sep);
    WsUrl out;
    if (ascii_iequal(scheme, "ws")) {
        out.secure = false;
    } else if (ascii_iequal(scheme, "wss")) {
        out.secure = true;
    } else {
        return std::unexpected("unsupported URL scheme \"" + std::string(scheme) + "\"");
    }
    std::string_view rest = url.substr(sep + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address in URL"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("invalid URL authority"));
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        has_port = true;
        if (host.find(':') != std::string_view::npos) return std::unexpected(std::string("invalid URL authority"));
    }
    if (host.empty()) return std::unexpected(std::string("URL without a host"));
    if (has_port) {
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(std::string("invalid port number in URL"));
        const unsigned long port = std::stoul(std::string(port_text));
        if (port > 65535) return std::unexpected(std::string("invalid port number in URL"));
        out.port = static_cast<std::uint16_t>(port);
    } else {
        out.port = out.secure ? 443 : 80;
    }
    out.host = std::string(host);
    out.host_header = std::string(authority);

    if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    out.target = (tail.empty() || tail.front() == '?') ? "/" + std::string(tail) : std::string(tail);
    return out;
}

// ---- The layers under the WebSocket ------------------------------------------------------------

namespace {

asio::mutable_buffer first_non_empty(const auto& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
        if (asio::buffer_size(*it) != 0) return *it;
    return {};
}

// One read of `stream` into `buffer`, with the inbound filter run over what arrived before the
// WebSocket library sees it.
template <typename Stream, typename Token>
auto async_read_filtered(Stream& stream, InboundOpcodeFilter& filter, asio::mutable_buffer buffer, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [&stream, &filter, buffer, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
            if (!started) {
                started = true;
                stream.async_read_some(buffer, std::move(self));
                return;
            }
            filter.pass(static_cast<unsigned char*>(buffer.data()), n);
            self.complete(ec, n);
        },
        token, stream.get_executor());
}

// Plain TCP for ws://.
class TcpLayer {
public:
    using executor_type = tcp::socket::executor_type;

    explicit TcpLayer(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return async_read_filtered(socket_, filter_, first_non_empty(buffers), std::forward<Token>(token));
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Pending operations are cancelled before the socket is closed. A close alone should end them
    // too, but under Wine a send held up by a peer that does not read was seen never to complete
    // after it, and the client's stop waits for every operation it started.
    void close() {
        error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    InboundOpcodeFilter filter_;
};

// The platform's TLS stream for wss://. Reads fill the first buffer; a write of several buffers (a
// frame header and its payload) is gathered into one, so a frame is not split into several TLS
// records. Beast keeps at most one read and one write outstanding, so one gathering buffer is
// enough.
class TlsLayer {
public:
    using executor_type = asio::any_io_executor;

    explicit TlsLayer(std::unique_ptr<platform::TlsStream> stream) : stream_(std::move(stream)) {}

    executor_type get_executor() const { return stream_->get_executor(); }

    template <typename Token>
    auto async_handshake(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { stream_->async_handshake(std::move(handler)); }, token);
    }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return async_read_filtered(*stream_, filter_, first_non_empty(buffers), std::forward<Token>(token));
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& buffers) {
                const std::size_t total = std::min(asio::buffer_size(buffers), GATHER_MAX);
                gather_.resize(total);
                asio::buffer_copy(asio::buffer(gather_), buffers);
                stream_->async_write_some(asio::buffer(gather_), std::move(handler));
            },
            token, buffers);
    }

    void close() { stream_->close(); }

private:
    static constexpr std::size_t GATHER_MAX = 64 * 1024;
    std::unique_ptr<platform::TlsStream> stream_;
    InboundOpcodeFilter filter_;
    std::vector<unsigned char> gather_;
};

// Beast closes a failed or finished connection through these. Its own teardown for a socket
// waits, with no limit, for the server to close TCP after the close handshake; ours drops the
// connection at once, so a close message from the server ends the session whatever the server
// then does with its side. No TLS close notification is sent either.
template <typename Layer>
concept OurLayer = std::same_as<Layer, TcpLayer> || std::same_as<Layer, TlsLayer>;

template <OurLayer Layer>
[[maybe_unused]] void beast_close_socket(Layer& layer) {
    layer.close();
}

template <OurLayer Layer>
[[maybe_unused]] void teardown(beast::role_type, Layer& layer, error_code& ec) {
    layer.close();
    ec = {};
}

template <OurLayer Layer, typename TeardownHandler>
void async_teardown(beast::role_type, Layer& layer, TeardownHandler&& handler) {
    layer.close();
    asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), error_code{}));
}

// ---- The WebSocket over either layer ----------------------------------------------------------

class WsStreamBase {
public:
    virtual ~WsStreamBase() = default;
    virtual asio::awaitable<error_code> handshake(std::string host, std::string target) = 0;
    virtual asio::awaitable<std::expected<std::string, std::string>> read() = 0;
    virtual asio::awaitable<std::expected<void, std::string>> write(std::string text) = 0;
    virtual void close() = 0;
};

template <typename NextLayer>
class WsStream final : public WsStreamBase {
public:
    explicit WsStream(NextLayer&& layer) : ws_(std::move(layer)) {
        ws_.read_message_max(READ_MESSAGE_MAX);
        ws_.auto_fragment(false);  // one frame per message
        ws_.text(true);
        // Beast writes "upgrade"; the handshake carries the token as "Upgrade".
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::connection, "Upgrade"); }));
    }

    asio::awaitable<error_code> handshake(std::string host, std::string target) override {
        auto [ec] = co_await ws_.async_handshake(host, target, use_tuple);
        co_return ec;
    }

    asio::awaitable<std::expected<std::string, std::string>> read() override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
        (void)n;
        if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::unexpected(std::string("Connection closed."));
        if (ec) co_return std::unexpected("WebSocket error: " + ec.message());
        co_return beast::buffers_to_string(buffer_.data());
    }

    asio::awaitable<std::expected<void, std::string>> write(std::string text) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        (void)n;
        if (ec) co_return std::unexpected("Send failed: " + ec.message());
        co_return std::expected<void, std::string>{};
    }

    void close() override { ws_.next_layer().close(); }

    NextLayer& next_layer() { return ws_.next_layer(); }

private:
    websocket::stream<NextLayer> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace

struct WsConnection::Impl {
    explicit Impl(asio::any_io_executor executor) : executor(executor), resolver(executor) {}
    asio::any_io_executor executor;
    tcp::resolver resolver;
    std::optional<tcp::socket> socket;  // while connecting, before the WebSocket owns it
    std::unique_ptr<WsStreamBase> ws;
    bool aborted = false;
};

WsConnection::WsConnection(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(executor)) {}
WsConnection::~WsConnection() = default;

asio::awaitable<std::expected<void, std::string>> WsConnection::connect(std::string_view url_text,
                                                                        const TransportOptions& options) {
    Impl& impl = *impl_;
    const std::string aborted_text = error_code(asio::error::operation_aborted).message();
    auto url = parse_ws_url(url_text);
    if (!url) co_return std::unexpected(url.error());
    if (impl.aborted) co_return std::unexpected(aborted_text);

    auto [resolve_ec, endpoints] = co_await impl.resolver.async_resolve(url->host, std::to_string(url->port), use_tuple);
    if (resolve_ec) co_return std::unexpected(resolve_ec.message());
    if (impl.aborted) co_return std::unexpected(aborted_text);

    impl.socket.emplace(impl.executor);
    auto [connect_ec, endpoint] = co_await asio::async_connect(*impl.socket, endpoints, use_tuple);
    (void)endpoint;
    if (impl.aborted) co_return std::unexpected(aborted_text);
    if (connect_ec) co_return std::unexpected(connect_ec.message());

    if (url->secure) {
        auto tls = platform::make_tls_client(std::move(*impl.socket), {url->host, options.extra_ca_file});
        impl.socket.reset();
        if (!tls) co_return std::unexpected(tls.error());
        auto stream = std::make_unique<WsStream<TlsLayer>>(TlsLayer(std::move(*tls)));
        TlsLayer& layer = stream->next_layer();
        impl.ws = std::move(stream);
        if (impl.aborted) co_return std::unexpected(aborted_text);
        auto [tls_ec] = co_await layer.async_handshake(use_tuple);
        if (impl.aborted) co_return std::unexpected(aborted_text);
        if (tls_ec) co_return std::unexpected(tls_ec.message());
    } else {
        impl.ws = std::make_unique<WsStream<TcpLayer>>(TcpLayer(std::move(*impl.socket)));
        impl.socket.reset();
    }

    error_code ec = co_await impl.ws->handshake(url->host_header, url->target);
    if (impl.aborted) co_return std::unexpected(aborted_text);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> WsConnection::next_server_text() {
    if (!impl_->ws) co_return std::unexpected(std::string("Connection closed."));
    co_return co_await impl_->ws->read();
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_text(std::string text) {
    if (!impl_->ws) co_return std::unexpected("Send failed: " + error_code(asio::error::not_connected).message());
    co_return co_await impl_->ws->write(std::move(text));
}

void WsConnection::abort() {
    Impl& impl = *impl_;
    impl.aborted = true;
    impl.resolver.cancel();
    if (impl.socket) {
        error_code ignored;
        impl.socket->cancel(ignored);  // as in TcpLayer::close
        impl.socket->close(ignored);
    }
    if (impl.ws) impl.ws->close();
}

asio::awaitable<std::expected<void, std::string>> send_client_message(WsConnection& connection,
                                                                      const ClientMessage& message) {
    auto text = encode_client_message(message);
    if (!text) co_return std::unexpected(text.error());
    co_return co_await connection.send_text(std::move(*text));
}

}  // namespace orvik::signaling
