#pragma once
// The page's own origin: the files of ui/ served from the program under
// corvane://app/, decompressed from the bytes built into the executable, each
// response carrying the page's content security policy.
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace corvane {

inline constexpr std::string_view kUiScheme = "corvane";
inline constexpr std::string_view kUiOrigin = "corvane://app";
inline constexpr std::string_view kUiStartAddress = "corvane://app/index.html";

struct UiResource {
  std::string mime_type;
  std::string body;
};

// The program's origin, inline styles, data: images; the command channel is a
// script message handler of the web view and needs no network source.
std::string ui_content_security_policy();

// The file behind the path of a corvane://app address ("/" is index.html);
// fails for a name the program does not carry.
Result<UiResource> load_ui_resource(std::string_view address_path);

// True for an address on the page's own origin.
bool is_ui_address(std::string_view address);

Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace corvane
