// Helper of bench/submit_upload.sh: uploads a project the way a submission
// does, hands out the pre-signed addresses the reference tool uploads to, and
// measures commands the same way for both.
//   submit_upload_bench upload <base url> <project>    upload_project_files; prints "seconds sent"
//   submit_upload_bench presign <base url> <project>   prints "file url" per content the pool wants
//   submit_upload_bench measure <command...>           runs it; prints "seconds peak_rss_kib"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "foundation/file_hash.hpp"
#include "measure_command.hpp"
#include "shared/api_client.hpp"
#include "submit/dedup_upload.hpp"

using namespace corvane;

namespace {

int upload(const char* base, const char* project) {
  Submitter submitter;
  const auto start = std::chrono::steady_clock::now();
  auto sent = upload_project_files(submitter, new_api_client(base, "bench-key"), project);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sent.outcome != ProjectUpload::Outcome::answered) {
    std::fprintf(stderr, "upload failed: %s\n", sent.error.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s\n", submitter.state.text.c_str());
  std::printf("%.6f %s\n", seconds, submitter.state.text.c_str());
  return 0;
}

int presign(const char* base, const char* project) {
  std::vector<ProjectFile> files;
  if (auto listed = list_project_files(project, project, files); !listed) return 1;
  nlohmann::json offered = nlohmann::json::array();
  for (auto& file : files) {
    file.sha256 = file_sha256_hex(file.path).value();
    file.size = std::filesystem::file_size(file.path);
    offered.push_back({{"sha256", file.sha256}, {"size", file.size}});
  }
  auto asked = api_request(new_api_client(base, "bench-key"), "POST", "/api/projects/files",
                           nlohmann::json{{"files", offered}}, 120);
  if (!asked) return 1;
  std::set<std::string> given;
  for (const auto& file : files) {
    const auto& wanted = asked.value()["uploads"];
    if (!wanted.contains(file.sha256) || !given.insert(file.sha256).second) continue;
    std::printf("%s %s%s\n", file.path.c_str(), base, wanted[file.sha256]["upload"]["url"].get<std::string>().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "upload") == 0) return upload(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "presign") == 0) return presign(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return bench::measure_command(argv + 2);
  std::fprintf(stderr, "usage: submit_upload_bench upload|presign BASE PROJECT | measure COMMAND...\n");
  return 2;
}
