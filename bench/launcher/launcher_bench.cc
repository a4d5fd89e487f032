// The update path of the launcher on one archive, each step beside its reference tool:
//   download from a loopback HTTP server   HttpDownloader      vs  curl -s -o
//   MD5 of the archive                     FileMd5             vs  md5sum
//   unpack into a new folder               ZipArchive          vs  unzip -q
// The archive is made first (by the launcher's own packer) from generated files, half
// random and half repetitive text, of the given total size.
//
//   launcher_bench [megabytes of files, default 400: an archive of about 200 MB] [work folder]
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http_client.h"
#include "install_check.h"
#include "launcher_util.h"
#include "zip_archive.h"

namespace {

// Measures elapsed time on a monotonic clock, so a change of the system time can't skew a result.
// For the reference tools it includes starting the shell.
double Seconds(const std::function<void()>& step) {
  auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One file per 10 MB, at least one: 400 gives 40 files of 10 MiB, 7 gives a single file. Each size
// is rounded up to whole 4096-byte blocks, and random blocks alternate with text ones.
void MakeFiles(const std::string& dir, int megabytes) {
  std::filesystem::create_directories(dir + "/data");
  // The seed must not be zero, since xorshift would then yield only zeros. Being fixed, it makes
  // the same bytes on every run, and carrying it across files keeps their random blocks from
  // repeating.
  uint64_t x = 88172645463325252ull;
  const std::string text = "the quick brown fox jumps over the lazy dog, lesson 42, page 7\n";
  int files = std::max(1, megabytes / 10);
  size_t per_file = static_cast<size_t>(megabytes) * 1024 * 1024 / files;
  for (int f = 0; f < files; ++f) {
    std::ofstream out(dir + "/data/part" + std::to_string(f) + ".bin", std::ios::binary);
    std::string block(4096, 0);
    for (size_t written = 0; written < per_file; written += block.size()) {
      bool random = (written / block.size()) % 2 == 0;
      for (size_t i = 0; i < block.size(); ++i) {
        if (random) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          block[i] = static_cast<char>(x);
        } else {
          block[i] = text[i % text.size()];
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

// Blocks until the command ends, which the timing relies on. The result is a wait status, so only
// the comparison with 0 is meaningful.
int Run(const std::string& command) { return system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? atoi(argv[1]) : 400;
  std::string work;
  if (argc > 2) {
    work = argv[2];
    std::filesystem::create_directories(work);
  } else {
    // mkdtemp replaces the X's in place, so this has to be a writable array. On failure the name
    // stays empty and the check below ends the run.
    char pattern[] = "/tmp/launcher_bench_XXXXXX";
    work = mkdtemp(pattern) ? pattern : "";
  }
  if (work.empty() || megabytes <= 0) return 1;
  launcher::InitEnvFromProcess();
  std::printf("making %d MB of files in %s\n", megabytes, work.c_str());
  MakeFiles(work + "/src", megabytes);
  std::string zip = work + "/update.zip";
  double pack = Seconds([&] { launcher::GenerateMd5List(work + "/src", zip); });
  std::printf("listed and packed into %.1f MB in %.2f s\n", std::filesystem::file_size(zip) / 1048576.0, pack);

  httplib::Server server;
  // The content provider runs after this handler has returned, so it shares ownership of the open
  // stream.
  server.Get("/update.zip", [&](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(zip, std::ios::binary);
    size_t size = std::filesystem::file_size(zip);
    res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      // Each call sends at most 1 MiB and is repeated with a higher offset: a 2.5 MiB archive goes
      // out as 1, 1 and 0.5 MiB.
      static thread_local std::string buf(1 << 20, 0);
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
      sink.write(buf.data(), static_cast<size_t>(in->gcount()));
      return true;
    });
  });
  // Binding comes before the thread starts because the URL needs the port the system picked.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/update.zip";

  struct Progress : launcher::DownloadProgressResponder {
    void OnProgress(int) override {}
  } progress;
  launcher::HttpDownloader downloader(&progress);
  std::string ours_zip = work + "/ours.zip", tool_zip = work + "/tool.zip";
  double dl_ours = Seconds([&] { downloader.Download(url, ours_zip); });
  double dl_tool = Seconds([&] { Run("curl -s -o '" + tool_zip + "' '" + url + "'"); });
  std::string digest;
  double md5_ours = Seconds([&] { launcher::FileMd5(ours_zip, &digest); });
  double md5_tool = Seconds([&] { Run("md5sum '" + tool_zip + "' >/dev/null"); });
  std::string error;
  double unzip_ours = Seconds([&] { launcher::ZipArchive::UnpackAll(ours_zip, work + "/ours", &error); });
  double unzip_tool = Seconds([&] { Run("unzip -q '" + tool_zip + "' -d '" + work + "/tool'"); });
  // Stopping makes the listening call return, so the join can finish; destroying a thread still
  // joinable would terminate the program.
  server.stop();
  serving.join();

  std::printf("\n| step | launcher (s) | reference | reference (s) | ratio |\n|---|---|---|---|---|\n");
  // A ratio above 1 means the launcher was slower: 3 s against 2 s prints 1.50.
  std::printf("| download | %.2f | curl -o | %.2f | %.2f |\n", dl_ours, dl_tool, dl_ours / dl_tool);
  std::printf("| MD5 | %.2f | md5sum | %.2f | %.2f |\n", md5_ours, md5_tool, md5_ours / md5_tool);
  std::printf("| unpack | %.2f | unzip -q | %.2f | %.2f |\n", unzip_ours, unzip_tool, unzip_ours / unzip_tool);
  // The diff runs only if the installation check returns 0.
  bool same = launcher::CheckInstallation(work + "/ours", "", nullptr) == 0 &&
              Run("diff -r '" + work + "/ours' '" + work + "/tool' >/dev/null") == 0;
  std::printf("\nunpacked trees %s\n", same ? "equal" : "DIFFER");
  // A folder named by the caller is kept, archives and unpacked trees included.
  if (argc <= 2) std::filesystem::remove_all(work);
  return same ? 0 : 1;
}
