#pragma once
// A minisign key pair made for one test with the real minisign tool, and
// signatures made with it. The secret key lives only in the test's folder.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/minisign.hpp"
#include "support/paths.hpp"

namespace corvane::testing {

class MinisignKeys {
 public:
  explicit MinisignKeys(const std::filesystem::path& folder, const std::string& name = "key")
      : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")), folder_(folder) {
    run("minisign -G -W -f -p '" + public_file_.string() + "' -s '" + secret_file_.string() + "' >/dev/null 2>&1");
  }

  // The form built into the program: base64 of the whole public-key file.
  std::string configured_key() const {
    const std::string file = read_file(public_file_);
    return base64(file);
  }
  std::string public_file_text() const { return read_file(public_file_); }

  // The .minisig text for `data`; `legacy` makes the old non-prehashed form.
  std::string sign(const std::string& data, const std::string& trusted_comment = "corvane test",
                   bool legacy = false) const {
    const auto message = folder_ / ("message-" + std::to_string(counter_++));
    write_file(message, data);
    const auto signature = message.string() + ".minisig";
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file_.string() + "' -m '" +
        message.string() + "' -x '" + signature + "' -t '" + trusted_comment + "' >/dev/null 2>&1");
    return read_file(signature);
  }

  static std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      out.push_back(alphabet[(v >> 18) & 63]);
      out.push_back(alphabet[(v >> 12) & 63]);
      out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
      out.push_back('=');
    }
    return out;
  }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
  std::filesystem::path folder_;
  mutable int counter_ = 0;
};

}  // namespace corvane::testing
