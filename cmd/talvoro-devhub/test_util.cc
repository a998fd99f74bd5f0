#include "cmd/talvoro-devhub/test_util.h"

namespace talvoro::devhub::testing {
namespace {

using boost::system::error_code;

// Runs one asynchronous step on ioc until its handler has run. The stream's
// expiry ends a step that takes too long with beast::error::timeout (and
// closes the connection).
template <typename Start>
error_code Step(asio::io_context& ioc, beast::tcp_stream& stream,
                std::chrono::milliseconds timeout, Start start) {
  error_code result;
  bool done = false;
  stream.expires_after(timeout);
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  return result;
}

Request MakeRequest(const std::string& host, int port, http::verb method,
                    const std::string& target, const std::string& body, const Headers& headers) {
  Request req{method, target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  return req;
}

}  // namespace

Reply Fetch(const std::string& host, int port, http::verb method, const std::string& target,
            const std::string& body, const Headers& headers, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  Reply reply;
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  error_code ec = Step(ioc, stream, timeout, [&](auto h) { stream.async_connect(endpoint, h); });
  Request req = MakeRequest(host, port, method, target, body, headers);
  if (!ec) ec = Step(ioc, stream, timeout, [&](auto h) { http::async_write(stream, req, h); });
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) ec = Step(ioc, stream, timeout, [&](auto h) { http::async_read(stream, buffer, res, h); });
  if (ec) {
    reply.error = ec.message();
    return reply;
  }
  reply.status = res.result_int();
  reply.body = res.body();
  reply.content_type = std::string(res[http::field::content_type]);
  return reply;
}

Reply Get(int port, const std::string& target) {
  return Fetch("127.0.0.1", port, http::verb::get, target);
}

Reply PostJSON(int port, const std::string& target, const std::string& body,
               const Headers& headers) {
  return Fetch("127.0.0.1", port, http::verb::post, target, body, headers);
}

struct LineStream::State {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
};

LineStream::LineStream() : state_(std::make_unique<State>()) {}
LineStream::~LineStream() = default;

std::unique_ptr<LineStream> LineStream::Open(int port, http::verb method,
                                             const std::string& target, const std::string& body) {
  std::unique_ptr<LineStream> s(new LineStream());
  State& st = *s->state_;
  st.parser.body_limit(boost::none);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  error_code ec = Step(st.ioc, st.stream, 10s, [&](auto h) { st.stream.async_connect(endpoint, h); });
  Request req = MakeRequest("127.0.0.1", port, method, target, body, {});
  if (!ec) ec = Step(st.ioc, st.stream, 10s, [&](auto h) { http::async_write(st.stream, req, h); });
  if (!ec) {
    ec = Step(st.ioc, st.stream, 10s,
              [&](auto h) { http::async_read_header(st.stream, st.buffer, st.parser, h); });
  }
  if (!ec) s->status_ = st.parser.get().result_int();
  return s;
}

bool LineStream::ReadMore(std::chrono::milliseconds timeout) {
  State& st = *state_;
  if (status_ == 0 || st.parser.is_done()) return false;
  const error_code ec = Step(st.ioc, st.stream, timeout, [&](auto h) {
    http::async_read_some(st.stream, st.buffer, st.parser, h);
  });
  return !ec;
}

std::optional<std::string> LineStream::Next(std::chrono::milliseconds timeout) {
  for (;;) {
    const std::string& body = state_->parser.get().body();
    const std::size_t end = body.find('\n', consumed_);
    if (end != std::string::npos) {
      std::string line = body.substr(consumed_, end - consumed_);
      consumed_ = end + 1;
      return line;
    }
    if (!ReadMore(timeout)) return std::nullopt;
  }
}

bool LineStream::Ended(std::chrono::milliseconds timeout) {
  while (!state_->parser.is_done()) {
    if (!ReadMore(timeout)) break;
  }
  return state_->parser.is_done();
}

}  // namespace talvoro::devhub::testing
