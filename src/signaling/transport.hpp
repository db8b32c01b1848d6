#pragma once
// The WebSocket connection to the signaling server: plain TCP for ws://, TLS for wss://, and the
// two operations the session uses on it, `next_server_text` and `send_client_message`. One
// connection serves one session; its read and its send may be outstanding at the same time.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "signaling/messages.hpp"

namespace orvik::signaling {

// A ws:// or wss:// URL taken apart for connecting.
struct WsUrl {
    bool secure = false;          // wss://
    std::string host;             // name or address; an IPv6 address without its brackets
    std::uint16_t port = 0;       // as given, else 80 for ws:// and 443 for wss://
    std::string host_header;      // the host as written, with ":port" when the URL gives one
    std::string target;           // path and query; "/" when the URL has no path
    bool operator==(const WsUrl&) const = default;
};

// Accepts "ws" and "wss" in any case, user information (dropped), a bracketed IPv6 host, a port,
// a path, a query; the fragment is dropped. The error says what is wrong with the URL.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

struct TransportOptions {
    // Tests: a PEM file of authorities trusted besides the system's store, for wss://.
    std::string extra_ca_file;
};

class WsConnection {
public:
    explicit WsConnection(boost::asio::any_io_executor executor);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Resolves the host, connects over TCP, runs TLS for wss://, and sends the opening handshake
    // with exactly Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version. The
    // error is the text of whatever failed.
    boost::asio::awaitable<std::expected<void, std::string>> connect(std::string_view url, const TransportOptions& options);

    // The payload of the next text or binary message, its bytes as they came (a text message is
    // not checked for UTF-8 here; the JSON reader judges its strings). Pings are answered and pongs
    // dropped on the way. "Connection closed." at the end of the stream, and as soon as a close
    // message has been read (the library answers it and the socket is dropped at once, whatever
    // the server then does with its side); otherwise "WebSocket error: {}". Only one read may be
    // outstanding.
    boost::asio::awaitable<std::expected<std::string, std::string>> next_server_text();

    // Sends one text message and completes once it has been written to the socket; the error is
    // "Send failed: {}". Only one send may be outstanding.
    boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);

    // Closes the socket at once, without a close message: whatever waits on the connection (the
    // name lookup, the connect, a handshake, a read, a send) ends with an error, and a connect
    // that is still to come fails.
    void abort();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Encodes the message in its envelope and sends it: "json error: {}" or "message too large"
// (nothing is sent then), or the error of the send.
boost::asio::awaitable<std::expected<void, std::string>> send_client_message(WsConnection& connection,
                                                                             const ClientMessage& message);

}  // namespace orvik::signaling
