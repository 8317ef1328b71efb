// Answers HTTP requests with fixed responses straight from RESTinio's request handler. The
// constructor stores the answers, opens the server and only then starts two threads on one
// io_context, which both read sockets and run the handler. The answers don't change after that, so
// both threads read them without a lock. The destructor stops the loop and joins the threads
// before the state they use goes away.
#define RESTINIO_USE_BOOST_ASIO shared
#include <utility>  // before Asio on g++ 12

#include "api/bare_restinio.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <restinio/all.hpp>

namespace orbana::bench {

namespace {

using RestServer = restinio::http_server_t<restinio::default_traits_t>;

}  // namespace

struct BareRestinio::Impl {
  std::vector<FixedAnswer> answers;
  // Declared before the server, which refers to it, so it is destroyed after it.
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<RestServer> server;
  std::vector<std::thread> threads;
  std::atomic<std::uint16_t> port{0};

  restinio::request_handling_status_t on_request(const restinio::request_handle_t& req) const {
    for (const FixedAnswer& a : answers) {
      // The target includes any query string: "/health?x=1" does not match "/health". The method
      // is not compared.
      if (req->header().request_target() != a.path) continue;
      auto resp = req->create_response();
      for (const auto& [name, value] : a.headers) resp.append_header(name, value);
      return resp.append_header_date_field().set_body(a.body).done();
    }
    return req->create_response(restinio::status_not_found()).append_header_date_field().done();
  }
};

BareRestinio::BareRestinio(std::vector<FixedAnswer> answers) : impl_(std::make_unique<Impl>()) {
  impl_->answers = std::move(answers);
  Impl* raw = impl_.get();
  // The real transport's settings, value for value.
  restinio::server_settings_t<restinio::default_traits_t> settings;
  // Port 0 lets the system choose; the hook below stores the real port during open_sync(), before
  // base() can be called.
  settings.port(0)
      .protocol(boost::asio::ip::tcp::v4())
      .address(boost::asio::ip::address_v4::loopback())
      .request_handler([raw](restinio::request_handle_t req) { return raw->on_request(req); })
      .read_next_http_message_timelimit(std::chrono::seconds(60))
      .write_http_response_timelimit(std::chrono::seconds(60))
      .handle_request_timeout(std::chrono::hours(24))
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_url_size(64 * 1024)
                                    .max_field_name_size(4096)
                                    .max_field_value_size(64 * 1024)
                                    .max_field_count(256)
                                    .max_body_size(256ull << 20))
      .max_pipelined_requests(2)
      .acceptor_post_bind_hook(
          [raw](boost::asio::ip::tcp::acceptor& acceptor) { raw->port = acceptor.local_endpoint().port(); });
  try {
    impl_->server = std::make_unique<RestServer>(restinio::external_io_context(impl_->io), std::move(settings));
    impl_->server->open_sync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare RESTinio: %s\n", e.what());
    std::exit(1);
  }
  // Without this guard, run() could return as soon as no handler is pending.
  impl_->work.emplace(impl_->io.get_executor());
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([raw] { raw->io.run(); });
}

BareRestinio::~BareRestinio() {
  impl_->server->close_sync();
  impl_->work.reset();
  // Open connections can still hold pending reads, so stop() makes run() return rather than leave
  // join() waiting on them.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string BareRestinio::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port.load()); }

}  // namespace orbana::bench
