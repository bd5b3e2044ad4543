#include "foundation/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane {

const char* const kUserAgent = "Corvane-Desktop/" CORVANE_VERSION;

HttpAgentOptions pool_agent_options() {
  HttpAgentOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.max_redirects = 0;
  options.user_agent = kUserAgent;
  return options;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// One exchange's state as libcurl's callbacks see it.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpSink* sink = nullptr;
  HttpHead building;                 // the head being received
  std::optional<HttpHead> complete;  // the latest complete final head
  bool begun = false;
  std::optional<std::string> own_failure;  // from the sink, the upload reader or the read timer
  std::uint64_t uploaded = 0;
  // The read time-out: when bytes last moved either way.
  std::chrono::seconds read_timeout{0};
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  // Requests sent, and the answers' status lines received, so far.
  int requests = 0;
  int answers = 0;
  int answers_before_last_request = 0;

  Status begin_sink() {
    if (begun) return {};
    begun = true;
    return sink->begin(*complete);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (exchange.begun) return line.size();  // trailers after the body are not kept
  if (line.starts_with("HTTP/")) {
    ++exchange.answers;
    exchange.building = HttpHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      exchange.building.status = static_cast<std::uint16_t>(
          std::strtoul(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10));
    return line.size();
  }
  if (trim(line).empty()) {
    // 1xx answers are followed by the real one.
    if (exchange.building.status >= 200) exchange.complete = exchange.building;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    exchange.building.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!exchange.complete) {
    exchange.own_failure = "the server sent a body without a head";
    return CURL_WRITEFUNC_ERROR;
  }
  if (Status begun = exchange.begin_sink(); !begun) {
    exchange.own_failure = begun.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (Status written = exchange.sink->write(std::string_view(data, length)); !written) {
    exchange.own_failure = written.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const HttpRequest& request = *exchange.request;
  const std::uint64_t remaining = *request.upload_length - exchange.uploaded;
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
  if (capacity == 0) return 0;
  Result<std::size_t> read = request.read_upload(buffer, capacity);
  if (!read) {
    exchange.own_failure = read.error();
    return CURL_READFUNC_ABORT;
  }
  const std::size_t got = std::min(*read, capacity);
  exchange.uploaded += got;
  if (got == 0) {
    exchange.own_failure = "the file ended " + std::to_string(remaining) + " bytes early";
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// libcurl's words for a connection that closed without an answer.
constexpr const char* kEmptyReply = "Empty reply from server";

// Called right before each request goes out. A redirect followed is a new
// request after an answer; a second request without an answer in between is
// libcurl sending the same one again because a kept connection closed without
// a word. The server may well have acted on the first, so the call fails
// instead, as it would have on a fresh connection.
int on_request(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.requests > 0 && exchange.answers == exchange.answers_before_last_request) {
    exchange.own_failure = kEmptyReply;
    return CURL_PREREQFUNC_ABORT;
  }
  ++exchange.requests;
  exchange.answers_before_last_request = exchange.answers;
  return CURL_PREREQFUNC_OK;
}

// What the one-request guard stands on. Every status line that reaches
// on_header must be the server's answer to a request on_request let out: the
// proxy named by https_proxy answers each CONNECT for itself, and HTTP/2's
// streams, refusals and resets are not answers the guard counts. A libcurl
// that refuses one of these would let a request out twice.
bool set_guard_options(CURL* curl, Exchange& exchange) {
  const long http_1_1 = CURL_HTTP_VERSION_1_1;
  return curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http_1_1) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_request) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange) == CURLE_OK;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& exchange = *static_cast<Exchange*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received + sent != exchange.moved) {
    exchange.moved = received + sent;
    exchange.last_moved = now;
    return 0;
  }
  if (now - exchange.last_moved < exchange.read_timeout) return 0;
  exchange.own_failure =
      "no data arrived for " + std::to_string(exchange.read_timeout.count()) + " s";
  return 1;
}

}  // namespace

struct HttpAgent::Handle {
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> curl;
};

HttpAgent::HttpAgent(HttpAgentOptions options) : options_(std::move(options)) { init_curl_once(); }

HttpAgent::~HttpAgent() = default;

std::unique_ptr<HttpAgent::Handle> HttpAgent::take_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(handle->curl.get());
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  return handle;
}

void HttpAgent::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(idle_mutex_);
  idle_.push_back(std::move(handle));
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (same_name(it->name, name)) return it->value;
  return std::nullopt;
}

Status TextSink::write(std::string_view piece) {
  if (text_.size() + piece.size() > cap_) {
    overflowed_ = true;
    return fail("the answer is longer than " + std::to_string(cap_) + " bytes");
  }
  text_.append(piece);
  return {};
}

HttpOutcome HttpAgent::perform(const HttpRequest& request, HttpSink& sink) {
  auto handle = take_handle();
  CURL* curl = handle->curl.get();
  if (curl == nullptr) return HttpOutcome{std::nullopt, "the HTTP client could not start"};

  Exchange exchange;
  exchange.request = &request;
  exchange.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, roots);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count() * 1000));
  if (options_.read_timeout.count() > 0) {
    // libcurl's low-speed limit averages over a window, so a stall right
    // after a burst would go unnoticed for a while; time the silence itself.
    exchange.read_timeout = options_.read_timeout;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.timeout_seconds > 0) {
    const std::uint64_t longest_ms = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(request.timeout_seconds * 1000, longest_ms)));
  }
  if (options_.max_redirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  if (!options_.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (request.receive_piece > 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_piece));

  bool has_content_type = false;
  Slist headers;
  for (const auto& header : request.headers) {
    has_content_type |= same_name(header.name, "Content-Type");
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    append(headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // libcurl would otherwise add a form content type to a POST, and an
  // "Expect: 100-continue" round trip to a large upload.
  if (!has_content_type && request.method == "POST") append(headers, "Content-Type:");
  append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  if (request.upload_length) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.upload_length));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    if (request.method != "PUT")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    static const std::string kNoBody;
    const std::string& sent = request.body ? *request.body : kNoBody;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (!set_guard_options(curl, exchange))
    return HttpOutcome{std::nullopt,
                       "the HTTP client could not start: this libcurl lacks an option it needs"};

  const CURLcode code = curl_easy_perform(curl);

  HttpOutcome outcome;
  outcome.head = exchange.complete;
  if (code != CURLE_OK) {
    if (code == CURLE_SEND_FAIL_REWIND && exchange.answers == exchange.answers_before_last_request)
      // A streamed upload cannot be read again, so libcurl gives up on sending
      // it again before asking: the same unanswered request.
      outcome.failure = kEmptyReply;
    else if (exchange.own_failure)
      outcome.failure = exchange.own_failure;
    else if (error_text[0] != '\0')
      outcome.failure = std::string(error_text);
    else
      outcome.failure = curl_easy_strerror(code);
  } else if (!exchange.complete) {
    outcome.failure = "the server's answer had no head";
  } else if (Status begun = exchange.begin_sink(); !begun) {
    // An empty body still opens the sink, so a download makes its file.
    outcome.failure = begun.error();
  }
  // A handle whose exchange broke off may hold a half-used connection; libcurl
  // closes such connections itself, so the handle can be kept.
  give_back(std::move(handle));
  return outcome;
}

}  // namespace corvane
