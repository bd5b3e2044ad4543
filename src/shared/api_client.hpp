#pragma once
// The one client through which every part of the program talks to the pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "foundation/http.hpp"
#include "foundation/result.hpp"

namespace corvane {

// The largest JSON answer read: 10 MiB.
inline constexpr std::size_t kAnswerCap = 10485760;

struct ApiError {
  struct Http {
    std::string detail;
    std::uint16_t status = 0;
  };
  struct Unreachable {
    std::string cause;
  };
  std::variant<Http, Unreachable> kind;

  // The HTTP status, or nullopt for Unreachable.
  std::optional<std::uint16_t> status() const;
};

std::string format_api_error(const ApiError& error);

template <typename T>
class ApiResult {
 public:
  ApiResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  ApiResult(ApiError error) : data_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(data_); }
  const T& value() const { return std::get<0>(data_); }
  const ApiError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, ApiError> data_;
};

struct ApiClient {
  std::string base_url;
  std::string api_key;
  std::shared_ptr<HttpAgent> agent;
};

struct ClientWithName {
  ApiClient client;
  std::string name;
};

ApiClient new_api_client(std::string server, std::string api_key);
// Reads settings.json afresh and the stored key; "Not logged in." without one.
Result<ClientWithName> client_from_settings();

ApiResult<nlohmann::json> api_request(const ApiClient& client, const std::string& method,
                                      const std::string& path, std::optional<nlohmann::json> body,
                                      std::uint64_t timeout_seconds);

// The outcome of one exchange as a result: a transport failure before the
// head is Unreachable; a status of 400 or more is Http with the detail from
// `error_body` (the body of that answer, empty when it could not be read
// whole); anything else passes the head through.
ApiResult<HttpHead> check_http_status(const HttpOutcome& outcome, const TextSink& error_body);

struct Unit {};
// Saves the answer's body as a new file at `file`, replacing whatever held
// that name. One redirect is followed, without the key; an answer that
// redirects again fails the download and saves nothing.
ApiResult<Unit> api_download(const ApiClient& client, const std::string& path,
                             const std::filesystem::path& file);

ApiResult<Unit> upload_presigned(const ApiClient& client, const nlohmann::json& upload,
                                 const std::filesystem::path& file,
                                 const std::function<void(std::uint64_t)>& on_bytes,
                                 const std::function<void()>& on_progress);

}  // namespace corvane
