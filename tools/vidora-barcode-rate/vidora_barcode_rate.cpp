// vidora-barcode-rate: measures the barcode read rate per symbology on a folder of barcode
// pictures with expected texts (an index.tsv of symbology, picture and expected-text file),
// once through vidora-process --finished --barcodes and once with ZXing-cpp called directly,
// in one run. A measuring tool, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>
#include <unistd.h>
// Defined before the ZXing header, so Result::text() yields a UTF-8 std::string that can be
// compared directly with the expected file's bytes.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace fs = std::filesystem;

namespace {

// One row of index.tsv. `expected` holds the whole expected-text file byte for byte, so any
// trailing newline in that file is part of the text that must match.
struct Item {
  std::string symbology;
  fs::path picture;
  std::string expected;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line is taken as a header and skipped. Rows with fewer than three tab-separated fields
// are skipped, and extra fields are ignored. Picture and expected-text names are relative to
// `folder`.
std::vector<Item> ReadIndex(const fs::path& folder) {
  std::vector<Item> items;
  std::ifstream in(folder / "index.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string symbology, picture, expected;
    if (!std::getline(row, symbology, '\t') || !std::getline(row, picture, '\t') ||
        !std::getline(row, expected, '\t')) {
      continue;
    }
    items.push_back({symbology, folder / picture, ReadFile(folder / expected)});
  }
  return items;
}

// The service hands texts out one byte a character; a character beyond Latin-1 becomes "?".
// Expected texts are compared in that form too, so that the rate measures reading.
std::string AsDelivered(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The sequence length comes from the lead byte: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx
    // gives 3, and anything else is treated as 4.
    int length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4.
    char32_t cp = length == 1 ? c : c & (0x3f >> (length - 1));
    // A sequence cut short at the end of the string uses only the bytes present, and `i` then
    // steps past the end, which ends the loop.
    for (int k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    i += length;
    if (cp >= 0x10000)
      out += "??";  // two UTF-16 units
    else if (cp > 0xff)
      out += '?';
    else if (cp < 0x80)
      out += static_cast<char>(cp);
    else {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// ZXing-cpp with its default options in a child process (1.4 aborts on some pictures): 1 when
// a code with the expected text was read, 0 when not, -1 when the reader died.
int ReadDirect(const Item& item) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const cv::Mat grey = cv::imread(item.picture.string(), cv::IMREAD_GRAYSCALE);
    if (grey.empty()) ::_exit(0);
    const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(grey.step));
    for (const ZXing::Result& r : ZXing::ReadBarcodes(view)) {
      if (r.isValid() && r.text() == item.expected) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported as -1 instead of its exit code.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// vidora-process --finished --barcodes --json: 1 when the expected text is among the codes.
// Started without a shell: file names go to it as they are.
int ReadThroughService(const fs::path& process, const Item& item, const fs::path& scratch) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const std::string program = process.string(), picture = item.picture.string(),
                    delivered = (scratch / "delivered.jpg").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (std::FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), STDERR_FILENO);
    const char* argv[] = {program.c_str(), picture.c_str(), delivered.c_str(),
                          "--finished",    "--barcodes",    "--json",
                          nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // All of stdout is read up to EOF before waitpid, so the child cannot stall on a full pipe. If
  // fork failed, the write end is already closed, the read sees EOF at once, and the pid < 0 check
  // below returns -1.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const auto record = nlohmann::json::parse(text, nullptr, false);
  // Output that is not JSON, or that has no BarcodeResult object, counts as not read (0), not as
  // failed.
  if (!record.is_object() || !record["BarcodeResult"].is_object()) return 0;
  const std::string want = AsDelivered(item.expected);
  // Each entry is expected to be an array whose first element is the decoded text. That text is
  // compared with the expected text in its delivered form.
  for (const auto& [key, code] : record["BarcodeResult"].items()) {
    if (code.is_array() && !code.empty() && code[0].is_string() && code[0] == want) return 1;
  }
  return 0;
}

// What one picture gave: each reading's outcome (1 read, 0 not, -1 died/failed) and its time.
struct Outcome {
  int direct = 0;
  int ours = 0;
  double directSeconds = 0;
  double oursSeconds = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both readings of one picture, in a child process of its own so that several pictures run at
// once; the outcome comes back over `fd`.
[[noreturn]] void MeasureInChild(const fs::path& process, const Item& item, const fs::path& scratch,
                                 int fd) {
  Outcome outcome;
  auto start = std::chrono::steady_clock::now();
  outcome.direct = ReadDirect(item);
  outcome.directSeconds = SecondsSince(start);
  start = std::chrono::steady_clock::now();
  outcome.ours = ReadThroughService(process, item, scratch);
  outcome.oursSeconds = SecondsSince(start);
  const bool sent = ::write(fd, &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
  ::_exit(sent ? 0 : 1);
}

// Takes a copy, so the caller's order is kept. An even count averages the two middle values, e.g.
// {1, 2, 3, 4} gives 2.5; an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long jobs = 1;
  // --jobs or -j may appear anywhere, and both it and its value are removed from `args`. With no
  // value, `end` stays null; a value like "8x" leaves `end` on 'x'. Both cases, and counts outside
  // 1 to 64, are refused.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--jobs" || args[i] == "-j") {
      char* end = nullptr;
      jobs = i + 1 < args.size() ? std::strtol(args[i + 1].c_str(), &end, 10) : 0;
      if (end == nullptr || *end != '\0' || jobs < 1 || jobs > 64) {
        std::fprintf(stderr, "vidora-barcode-rate: --jobs needs a number from 1 to 64\n");
        return 2;
      }
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  // What remains must be the folder and, optionally, a vidora-process path.
  if (args.empty() || args.size() > 2 || args[0] == "--help") {
    std::fprintf(stderr,
                 "usage: vidora-barcode-rate [--jobs N] FOLDER [VIDORA_PROCESS]\n"
                 "FOLDER holds index.tsv (symbology, picture, expected-text file per row).\n"
                 "--jobs N measures N pictures at a time (1 by default).\n");
    return 2;
  }
  const fs::path folder = args[0];
  std::error_code ec;
  // By default vidora-process is taken from the folder of this executable. If the link cannot be
  // read, `self` is empty and the bare name "vidora-process" is used.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path process =
      args.size() > 1 ? fs::path(args[1]) : self.parent_path() / "vidora-process";
  // The process id keeps concurrent runs from sharing a scratch folder.
  const fs::path scratch =
      fs::temp_directory_path() / ("vidora-barcode-rate-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::vector<Item> items = ReadIndex(folder);
  if (items.empty()) {
    std::fprintf(stderr, "vidora-barcode-rate: no items in %s/index.tsv\n", folder.c_str());
    return 1;
  }
  struct Count {
    int files = 0, ours = 0, direct = 0, directDied = 0, oursFailed = 0;
  };
  std::map<std::string, Count> counts;
  std::vector<double> directTimes, oursTimes;
  struct Running {
    std::size_t index;
    int fd;
  };
  std::map<pid_t, Running> running;
  std::size_t next = 0, done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < items.size()) {
    // Measuring children are started until `jobs` of them are running. Each is keyed by its pid
    // together with its picture index and the read end of its pipe.
    while (next < items.size() && running.size() < static_cast<std::size_t>(jobs)) {
      fs::create_directories(scratch / std::to_string(next));
      int pipeFds[2];
      if (::pipe(pipeFds) != 0) {
        std::perror("vidora-barcode-rate: pipe");
        return 1;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pipeFds[0]);
        MeasureInChild(process, items[next], scratch / std::to_string(next), pipeFds[1]);
      }
      ::close(pipeFds[1]);
      if (pid < 0) {
        std::perror("vidora-barcode-rate: fork");
        return 1;
      }
      running[pid] = {next++, pipeFds[0]};
    }
    int status = 0;
    // Any child is reaped. A pid not in `running` is ignored and the loop waits again.
    const pid_t pid = ::waitpid(-1, &status, 0);
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    const std::size_t i = it->second.index;
    // Defaults to -1 for both readings with zero times, so a measuring child that died counts as
    // died and as failed. The struct is small, so the child's write completes before it exits, and
    // it can be read after the reap.
    Outcome outcome{-1, -1, 0, 0};
    if (::read(it->second.fd, &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) {
      outcome = {-1, -1, 0, 0};
    }
    ::close(it->second.fd);
    running.erase(it);
    ++done;
    const Item& item = items[i];
    Count& c = counts[item.symbology];
    ++c.files;
    c.direct += outcome.direct == 1;
    c.directDied += outcome.direct < 0;
    c.ours += outcome.ours == 1;
    c.oursFailed += outcome.ours < 0;
    directTimes.push_back(outcome.directSeconds);
    oursTimes.push_back(outcome.oursSeconds);
    // Prints "read" for 1, the given failure word for a negative outcome, and "-" for not read.
    auto word = [](int v, const char* failed) { return v == 1 ? "read" : v < 0 ? failed : "-"; };
    std::fprintf(stderr, "[%zu/%zu] %s: direct %s (%.2f s), ours %s (%.2f s)\n", done, items.size(),
                 item.picture.filename().c_str(), word(outcome.direct, "DIED"),
                 outcome.directSeconds, word(outcome.ours, "FAILED"), outcome.oursSeconds);
  }
  fs::remove_all(scratch, ec);
  std::printf("| symbology | files | ZXing direct | vidora-process --finished --barcodes |\n");
  std::printf("|---|---|---|---|\n");
  Count total;
  // Rows come in the map's alphabetical order of symbology. The totals add up only files and
  // reads, not aborts or failures.
  for (const auto& [name, c] : counts) {
    std::printf("| %s | %d | %d%s | %d%s |\n", name.c_str(), c.files, c.direct,
                c.directDied ? (" (" + std::to_string(c.directDied) + " aborted)").c_str() : "",
                c.ours,
                c.oursFailed ? (" (" + std::to_string(c.oursFailed) + " failed)").c_str() : "");
    total.files += c.files;
    total.direct += c.direct;
    total.ours += c.ours;
  }
  std::printf("| all | %d | %d | %d |\n", total.files, total.direct, total.ours);
  // `items` is not empty at this point, so both time lists hold at least one value for
  // max_element.
  std::printf(
      "per file: ZXing direct median %.2f s, max %.2f s; vidora-process median %.2f s, "
      "max %.2f s\n",
      Median(directTimes), *std::max_element(directTimes.begin(), directTimes.end()),
      Median(oursTimes), *std::max_element(oursTimes.begin(), oursTimes.end()));
  std::printf("(%.0f s with %ld job%s)\n", SecondsSince(start), jobs, jobs == 1 ? "" : "s");
  return 0;
}
