#pragma once
// Internal to src/http: the WebSocket protocol over a socket taken from an
// HTTP connection. Pulls in Asio, so only the transport's .cpp files
// include it.
//
// Our own framing rather than RESTinio's: theirs allocates whatever length
// a frame header claims before anything can refuse it, has no read limit,
// and leaves pings, fragments and queue bounds to the caller.

#include <utility>  // before Asio on g++ 12

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "http/message.h"
#include "http/websocket.h"

namespace orbana::http::detail {

using Dispatcher = std::function<bool(std::function<void()>)>;

// Checks a WebSocket handshake request. Gives the Sec-WebSocket-Accept value,
// or an Invalid error after writing the refusal into `resp`.
Result<std::string> check_handshake(const Request& req, Response& resp);

// One WebSocket connection on a socket taken over from an HTTP connection.
// Writes go out on the session's own strand; received messages reach the
// handlers through `dispatch`, one at a time (see WsConnection).
class WsSession : public WsConnection {
 public:
  // Once attached, the session first writes the handshake's answer with
  // `accept_key`. `dispatch` runs a job on the worker pool and gives false
  // when it cannot (the pool is gone).
  static std::shared_ptr<WsSession> create(boost::asio::io_context& io, WsOptions options, Dispatcher dispatch,
                                           const std::string& accept_key);

  // On an I/O thread: the socket taken over from the HTTP connection, and
  // whatever its previous owner needs kept alive while it is open.
  virtual void attach(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> hold) = 0;
  // After the I/O threads have stopped: ends the session here and drops
  // every I/O object, so none outlives the io_context.
  virtual void release_io() = 0;
};

}  // namespace orbana::http::detail
