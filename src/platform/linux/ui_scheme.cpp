#include "platform/ui_scheme.hpp"

#include <brotli/decode.h>

#include <memory>

#include "foundation/embedded.hpp"

namespace corvane {

namespace {

struct BrotliStateDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::string mime_type_for(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::string ui_content_security_policy() {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src 'self'";
}

bool is_ui_address(std::string_view address) {
  const std::string prefix = std::string(kUiOrigin) + "/";
  return address.substr(0, prefix.size()) == prefix;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, BrotliStateDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("can't start the brotli decoder");
  std::string out;
  std::size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  char buffer[64 * 1024];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    auto next_out = reinterpret_cast<std::uint8_t*>(buffer);
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return fail("can't decompress: data after the end of the stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("can't decompress: the data ends early");
    return fail(std::string("can't decompress: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

Result<UiResource> load_ui_resource(std::string_view address_path) {
  std::string_view name = address_path;
  if (auto cut = name.find_first_of("?#"); cut != std::string_view::npos) name = name.substr(0, cut);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto compressed = embedded::embedded_ui(name);
  if (!compressed) return fail("not found: /" + std::string(name));
  auto body = brotli_decompress(*compressed);
  if (!body) return fail(body.error());
  return UiResource{mime_type_for(name), std::move(body.value())};
}

}  // namespace corvane
