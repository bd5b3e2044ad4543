#pragma once
// The blocking HTTPS client (libcurl over OpenSSL). An agent carries the
// settings that hold for all of its requests (time-outs, redirects, user
// agent) and keeps its connections open between requests; each request names
// its own method, headers, body and overall time-out, and hands the answer's
// body to a sink piece by piece, so that nothing has to fit in memory.
//
// Server certificates are checked against the system's root store, or the
// file named by SSL_CERT_FILE when that is set. Only http and https addresses
// are fetched, redirects included. It speaks HTTP/1.1 only, also to servers
// that offer HTTP/2. The proxy that https_proxy / HTTPS_PROXY name is used as
// libcurl finds it; what the proxy answers for itself is never the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

struct HttpAgentOptions {
  std::chrono::seconds connect_timeout{15};
  // Ends a transfer that has moved no byte for this long; 0 means none.
  std::chrono::seconds read_timeout{0};
  // Redirects followed by the agent itself; 0 means none is followed and a
  // 3xx answer reaches the caller.
  int max_redirects = 0;
  std::string user_agent;
};

// The pool API's agent: connect 15 s, no redirects, "Corvane-Desktop/0.3.0".
HttpAgentOptions pool_agent_options();
extern const char* const kUserAgent;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's own headers; an empty value is
  // sent as an empty header, not dropped.
  std::vector<HttpHeader> headers;
  // A body held in memory, sent whole with its Content-Length.
  std::optional<std::string> body;
  // A streamed body of a fixed length (sent with Content-Length, never
  // chunked). The reader fills the buffer and returns how many bytes it put
  // there; an error ends the request with that error.
  std::optional<std::uint64_t> upload_length;
  std::function<Result<std::size_t>(char* buffer, std::size_t capacity)> read_upload;
  // Covers connecting, sending and reading the whole answer; 0 means none.
  std::uint64_t timeout_seconds = 0;
  // The largest piece of the body handed to the sink at once; 0 leaves it to
  // the client.
  std::size_t receive_piece = 0;
};

struct HttpHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received
  // The last header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives one answer: begin() once with its head (the final one, after any
// redirect the agent followed), then the body in pieces. An error from either
// ends the request and is reported unchanged as the request's failure.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual Status begin(const HttpHead& head) = 0;
  virtual Status write(std::string_view piece) = 0;
};

// Collects the body as text up to a cap; a longer body ends the request.
class TextSink : public HttpSink {
 public:
  explicit TextSink(std::size_t cap) : cap_(cap) {}
  Status begin(const HttpHead&) override { return {}; }
  Status write(std::string_view piece) override;
  const std::string& text() const { return text_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t cap_;
  std::string text_;
  bool overflowed_ = false;
};

struct HttpOutcome {
  // Set once an answer's head has arrived, even when the body then failed.
  std::optional<HttpHead> head;
  // Empty when the whole exchange succeeded; otherwise the client's own
  // description of the failure, or the sink's or the upload reader's error.
  std::optional<std::string> failure;
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const HttpAgentOptions& options() const { return options_; }

  // Blocks until the exchange ends. Safe to call from several threads: each
  // call takes a connection handle of its own.
  HttpOutcome perform(const HttpRequest& request, HttpSink& sink);

 private:
  struct Handle;
  std::unique_ptr<Handle> take_handle();
  void give_back(std::unique_ptr<Handle> handle);

  HttpAgentOptions options_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace corvane
