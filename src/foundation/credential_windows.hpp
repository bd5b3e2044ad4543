#pragma once
// Portable pieces of the Windows credential store layer: the target name as
// the wide string CredReadW/CredWriteW/CredDeleteW take, and the text of a
// failed CredWriteW. Built and tested everywhere; only a Windows layer calls
// them at run time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "Corvane:{server}" with every trailing "/" removed from the server, as
// UTF-16 with its terminating NUL as the last element.
std::u16string credential_target(std::string_view server);

// The UTF-16 form of UTF-8 text; ill-formed bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// The UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// The HRESULT of a Windows error code: 0x80070000 with the code's low 16 bits.
std::uint32_t hresult_from_win32(std::uint32_t code);

// The braces of "can't save the key in Windows: {}": the system's message for
// the code (FormatMessageW's text, trailing blanks, tabs and line breaks
// removed), a blank and "(0x8007XXXX)"; only "0x8007XXXX" when the system has
// no message.
std::string credential_error_description(std::uint32_t code,
                                         const std::optional<std::u16string>& system_message);

// The whole rejection text of a failed store on Windows.
std::string windows_store_failure_text(std::uint32_t code,
                                       const std::optional<std::u16string>& system_message);

}  // namespace corvane
