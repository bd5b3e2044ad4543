#include "shared/api_client.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/http.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kDownloadTimeoutSeconds = 60;
constexpr std::uint64_t kTransferTimeoutSeconds = 3600;
constexpr std::size_t kDownloadPiece = 8192;

ApiError unreachable(std::string cause) {
  return ApiError{ApiError::Unreachable{std::move(cause)}};
}

std::string system_error_text(const std::filesystem::path& file, int error) {
  return file.string() + ": " + std::strerror(error);
}

// A file descriptor that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes the body into a file that is made only once the answer turned out
// to be the one to keep. What held the name before is replaced, never written
// through: a link there must not carry the download to a file elsewhere.
class FileSink : public HttpSink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}

  Status begin(const HttpHead&) override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return fail(system_error_text(path_, errno));
    handle_ = std::make_unique<FileHandle>(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!handle_->open()) return fail(system_error_text(path_, errno));
    return {};
  }

  Status write(std::string_view piece) override {
    while (!piece.empty()) {
      const ssize_t written = ::write(handle_->get(), piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(path_, errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<FileHandle> handle_;
};

class DiscardSink : public HttpSink {
 public:
  Status begin(const HttpHead&) override { return {}; }
  Status write(std::string_view) override { return {}; }
};

// Routes an answer's body: the text of an error answer (400 or more) is kept
// for its detail; any other body goes to the caller's sink, or is dropped
// when `drop_redirect` is set and the answer is a redirect.
class AnswerSink : public HttpSink {
 public:
  AnswerSink(HttpSink& keep, bool drop_redirect) : keep_(keep), drop_redirect_(drop_redirect) {}

  Status begin(const HttpHead& head) override {
    if (head.status >= 400)
      target_ = &error_body_;
    else if (drop_redirect_ && head.status >= 300 && head.status <= 399)
      target_ = &discard_;
    else
      target_ = &keep_;
    return target_->begin(head);
  }
  Status write(std::string_view piece) override { return target_->write(piece); }
  const TextSink& error_body() const { return error_body_; }

 private:
  HttpSink& keep_;
  bool drop_redirect_;
  TextSink error_body_{kAnswerCap};
  DiscardSink discard_;
  HttpSink* target_ = &discard_;
};

std::string join_relative(const ApiClient& client, const std::string& target) {
  return target.starts_with("/") ? client.base_url + target : target;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

nlohmann::json parse_or_null(const std::string& bytes) {
  return json_text::parse(json_text::lossy_utf8(bytes)).value_or(nlohmann::json());
}

}  // namespace

std::optional<std::uint16_t> ApiError::status() const {
  if (const auto* http = std::get_if<Http>(&kind)) return http->status;
  return std::nullopt;
}

std::string format_api_error(const ApiError& error) {
  if (const auto* http = std::get_if<ApiError::Http>(&error.kind))
    return http->detail + " (HTTP " + std::to_string(http->status) + ")";
  return "can't reach the server: " + std::get<ApiError::Unreachable>(error.kind).cause;
}

ApiClient new_api_client(std::string server, std::string api_key) {
  return ApiClient{strip_trailing_slashes(std::move(server)), std::move(api_key),
                   std::make_shared<HttpAgent>(pool_agent_options())};
}

Result<ClientWithName> client_from_settings() {
  const Settings settings = load_settings();
  std::optional<std::string> key = read_api_key(settings.server);
  if (!key) return fail("Not logged in.");
  return ClientWithName{new_api_client(settings.server, std::move(*key)), settings.name};
}

ApiResult<HttpHead> check_http_status(const HttpOutcome& outcome, const TextSink& error_body) {
  if (!outcome.head) return unreachable(outcome.failure.value_or("the server sent no answer"));
  const HttpHead& head = *outcome.head;
  if (head.status < 400) return head;
  // An error body that could not be read whole counts as empty text.
  std::string text;
  if (!outcome.failure && !error_body.overflowed()) text = json_text::lossy_utf8(error_body.text());
  std::string detail = text;
  const nlohmann::json parsed = json_text::parse(text).value_or(nlohmann::json());
  if (parsed.is_object()) {
    const auto member = parsed.find("detail");
    if (member != parsed.end() && member->is_string()) detail = member->get<std::string>();
  }
  return ApiError{ApiError::Http{std::move(detail), head.status}};
}

ApiResult<nlohmann::json> api_request(const ApiClient& client, const std::string& method,
                                      const std::string& path, std::optional<nlohmann::json> body,
                                      std::uint64_t timeout_seconds) {
  HttpRequest request;
  request.method = method;
  request.url = client.base_url + path;
  request.headers.push_back({"X-API-Key", client.api_key});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json_text::compact(*body);
    body.reset();
  }
  request.timeout_seconds = timeout_seconds;

  TextSink answer(kAnswerCap);
  AnswerSink sink(answer, /*drop_redirect=*/false);
  const HttpOutcome outcome = client.agent->perform(request, sink);
  auto head = check_http_status(outcome, sink.error_body());
  if (!head) return head.error();
  if (outcome.failure) return unreachable(*outcome.failure);
  return parse_or_null(answer.text());
}

ApiResult<Unit> api_download(const ApiClient& client, const std::string& path,
                             const std::filesystem::path& file) {
  FileSink file_sink(file);

  HttpRequest first;
  first.url = client.base_url + path;
  first.headers.push_back({"X-API-Key", client.api_key});
  first.timeout_seconds = kDownloadTimeoutSeconds;
  first.receive_piece = kDownloadPiece;
  AnswerSink first_sink(file_sink, /*drop_redirect=*/true);
  const HttpOutcome first_outcome = client.agent->perform(first, first_sink);
  auto first_head = check_http_status(first_outcome, first_sink.error_body());
  if (!first_head) return first_head.error();

  const std::uint16_t status = first_head.value().status;
  if (status < 300 || status > 399) {
    if (first_outcome.failure) return unreachable(*first_outcome.failure);
    return Unit{};
  }

  // One redirect, to a pre-signed address that must not see the key.
  HttpRequest second;
  second.url = join_relative(client, first_head.value().header("Location").value_or(""));
  second.timeout_seconds = kTransferTimeoutSeconds;
  second.receive_piece = kDownloadPiece;
  AnswerSink second_sink(file_sink, /*drop_redirect=*/true);
  const HttpOutcome second_outcome = client.agent->perform(second, second_sink);
  auto second_head = check_http_status(second_outcome, second_sink.error_body());
  if (!second_head) return second_head.error();
  // Another redirect's body is nobody's file: saved, a job's render would be
  // an empty page while the pool is told it may delete the real one.
  const std::uint16_t second_status = second_head.value().status;
  if (second_status >= 300 && second_status <= 399)
    return unreachable("the download was redirected a second time (HTTP " +
                       std::to_string(second_status) + "), and only one redirect is followed");
  if (second_outcome.failure) return unreachable(*second_outcome.failure);
  return Unit{};
}

ApiResult<Unit> upload_presigned(const ApiClient& client, const nlohmann::json& upload,
                                 const std::filesystem::path& file,
                                 const std::function<void(std::uint64_t)>& on_bytes,
                                 const std::function<void()>& on_progress) {
  std::string target;
  if (upload.is_object()) {
    const auto url = upload.find("url");
    if (url != upload.end() && url->is_string()) target = url->get<std::string>();
  }

  std::error_code size_error;
  const std::uint64_t length = std::filesystem::file_size(file, size_error);
  if (size_error) return unreachable(file.string() + ": " + size_error.message());

  HttpRequest request;
  request.method = "PUT";
  request.url = join_relative(client, target);
  request.timeout_seconds = kTransferTimeoutSeconds;
  if (upload.is_object()) {
    const auto headers = upload.find("headers");
    if (headers != upload.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        // The length below replaces any the description names.
        if (name.size() == 14 && strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        request.headers.push_back({name, value.is_string() ? value.get<std::string>() : ""});
      }
    }
  }

  FileHandle input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.open()) return unreachable(system_error_text(file, errno));

  std::uint64_t sent = 0;
  bool reached_end = false;
  // Reads from the file, reporting every read to the callbacks; the read that
  // finds the end of the file (0 bytes) is reported too.
  const auto read_file = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    for (;;) {
      const ssize_t count = ::read(input.get(), buffer, capacity);
      if (count < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(file, errno));
      }
      on_bytes(static_cast<std::uint64_t>(count));
      on_progress();
      if (count == 0) reached_end = true;
      return static_cast<std::size_t>(count);
    }
  };
  // One more read after the last byte, so the end of the file is seen and
  // reported like every other read.
  const auto read_to_end = [&]() -> Status {
    char probe[64];
    if (reached_end) return {};
    auto read = read_file(probe, sizeof probe);
    if (!read) return fail(read.error());
    return {};
  };
  request.upload_length = length;
  request.read_upload = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    auto read = read_file(buffer, capacity);
    if (!read) return read;
    sent += *read;
    if (sent == length) {
      if (Status ended = read_to_end(); !ended) return fail(ended.error());
    }
    return read;
  };
  if (length == 0) {
    if (Status ended = read_to_end(); !ended) return unreachable(ended.error());
  }

  DiscardSink ignored_answer;
  AnswerSink sink(ignored_answer, /*drop_redirect=*/false);
  const HttpOutcome outcome = client.agent->perform(request, sink);
  auto head = check_http_status(outcome, sink.error_body());
  if (!head) return head.error();
  // The answer's body is not needed: once the whole file went out and a
  // success head came back, a broken body does not undo the upload.
  if (outcome.failure && sent < length) return unreachable(*outcome.failure);
  return Unit{};
}

}  // namespace corvane
