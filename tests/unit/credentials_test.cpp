/*
 * Fixes the name under which a server's key is filed in the Windows credential store, and the text
 * for a failed save. The name is a prefix plus the server address, first as UTF-8 and then as
 * UTF-16 with a closing zero. Failure texts join the system's message, if there is one, with the
 * error code in HRESULT form.
 */
#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include "foundation/credential_windows.hpp"

namespace corvane {
namespace {

TEST(CredentialTarget, DropsEveryTrailingSlashAndNothingElse) {
  // Addresses that differ just in trailing slashes share one entry. Spaces are kept, and an
  // address of slashes alone ends up as the bare prefix.
  const struct {
    const char* server;
    const char* target;
  } cases[] = {
      {"https://pool.example", "Corvane:https://pool.example"},
      {"https://pool.example/", "Corvane:https://pool.example"},
      {"https://pool.example///", "Corvane:https://pool.example"},
      {"https://pool.example/api/", "Corvane:https://pool.example/api"},
      {" https://pool.example ", "Corvane: https://pool.example "},
      {"", "Corvane:"},
      {"///", "Corvane:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credential_target_text(c.server), c.target);
    // Widening byte by byte works because these targets are pure ASCII. The closing zero is part
    // of the returned string's length, so the expected value needs it too.
    std::u16string wide(c.target, c.target + std::char_traits<char>::length(c.target));
    wide.push_back(u'\0');
    EXPECT_EQ(credential_target(c.server), wide) << c.server;
  }
}

TEST(CredentialTarget, WideFormEncodesNonAsciiAsUtf16) {
  EXPECT_EQ(credential_target("https://pööl.example/"),
            std::u16string(u"Corvane:https://pööl.example") + u'\0');
  // Outside the Basic Multilingual Plane: a surrogate pair.
  EXPECT_EQ(credential_target("https://\xF0\x9F\x98\x80"),
            std::u16string(u"Corvane:https://\U0001F600") + u'\0');
}

TEST(Utf16, RoundTripsAndReplacesWhatCannotBeEncoded) {
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("a é ✓ 😀")), "a é ✓ 😀");
  EXPECT_EQ(utf8_to_utf16("a\xff"), u"a\uFFFD");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(CredentialStoreFailure, HresultTextFormat) {
  // The low 16 bits of the code go under 0x8007: 1312 is 0x520 and gives 0x80070520, and
  // 0x12345678 keeps just 0x5678. White space at the end of the message is cut; without a message
  // the number stands alone.
  const struct {
    std::uint32_t code;
    std::optional<std::u16string> message;
    const char* expected;
  } cases[] = {
      {5, u"Access is denied.\r\n", "Access is denied. (0x80070005)"},
      {1312, u"A specified logon session does not exist. \t\r\n",
       "A specified logon session does not exist. (0x80070520)"},
      {0x12345678u, u"Odd code.", "Odd code. (0x80075678)"},
      {1783, std::nullopt, "0x800706F7"},
      {5, u"Zugriff verweigert.\r\n", "Zugriff verweigert. (0x80070005)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(credential_error_description(c.code, c.message), c.expected);
  EXPECT_EQ(windows_store_failure_text(5, u"Access is denied.\r\n"),
            "can't save the key in Windows: Access is denied. (0x80070005)");
}

}  // namespace
}  // namespace corvane
