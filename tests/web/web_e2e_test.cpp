// vidora-web end to end: the real service on the simulated camera on a private bus, vidora-web
// in front of it, driven by scanimage (sane-airscan and SANE's own eSCL backend, configured in a
// private folder) and by plain HTTP clients, checked against the simulator's ground truth.
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a complete ScanSettings request for the Platen source with `inner` placed after
// InputSource. An empty `inner` still gives a well-formed request, which the unplugged-camera test
// relies on to reach the 503 answer rather than a 400.
std::string SettingsXml(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"
                   xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.0</pwg:Version><pwg:InputSource>Platen</pwg:InputSource>)" +
         inner + "</scan:ScanSettings>";
}

// A region from the origin in three-hundredths of an inch, 2720 wide and 3840 high. The width is
// the same MaxWidth the capabilities are checked to offer, so the job asks for the whole area and
// its document must match the size table.
std::string WholeArea() {
  return "<pwg:ScanRegions><pwg:ScanRegion>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:Width>2720</pwg:Width><pwg:Height>3840</pwg:Height>"
         "</pwg:ScanRegion></pwg:ScanRegions>";
}

// Each test starts from the same simulated state: the arm open, one generated text document in the
// scene, and the service already running before any test body starts vidora-web.
class WebE2ETest : public ServiceTest {
 protected:
  // The base SetUp runs first, because root_ and dir_, used below, belong to it.
  void SetUp() override {
    ServiceTest::SetUp();
    ::setenv("VIDORA_SHM_PREFIX", ShmPrefix().c_str(), 1);
    // The configuration file has to exist before StartService at the end of SetUp, so the service
    // finds it when it starts.
    const fs::path config = root_ / "var/lib/orvanta/VidoraService";
    fs::create_directories(config);
    std::ofstream(config / "ServiceConfiguration.txt") << R"({"SleepInterval":"0"})";
    // The simulator's arm and scene are set before the service is started. The document's true
    // size is read back later from `vidora-sim truth`, not taken from these arguments.
    ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
    ASSERT_EQ(Tool("vidora-sim", {"scene", "clear"}).exitCode, 0);
    ASSERT_EQ(Tool("vidora-sim", {"scene", "add", "--generate", "text", "--x", "0", "--y", "0",
                                  "--angle", "4", "--width", "150", "--height", "200"})
                  .exitCode,
              0);
    // Kept in a member so the service process lasts for the whole test.
    service_ = StartService();
  }
  void TearDown() override {
    ::unsetenv("VIDORA_SHM_PREFIX");
    // Unset before the base TearDown, mirroring the order in SetUp.
    ServiceTest::TearDown();
  }

  // Runs a tool from the build's binary folder with the service's environment, in the test folder,
  // giving up after `limit`.
  CommandResult Tool(const std::string& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv{(BinaryDir() / tool).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ServiceEnv(), dir_, limit);
  }

  // Starts vidora-web on a free loopback port (or as `args` say) and waits for its address.
  Child StartWeb(std::vector<std::string> args = {"--listen", "127.0.0.1:0"}) {
    // The program path goes in front, so the caller's `args` become its arguments. Port 0 lets the
    // system pick a free port, which is then parsed from the output.
    args.insert(args.begin(), (BinaryDir() / "vidora-web").string());
    // Each start gets a folder of its own (web1, web2, …), so a test that starts two instances
    // keeps their outputs apart.
    const fs::path output = dir_ / ("web" + std::to_string(++webCount_));
    fs::create_directories(output);
    Child web = Spawn(args, ServiceEnv(), output);
    const std::regex address(R"(page is at http://[^ ]*:([0-9]+)/)");
    // The output is polled every 50 ms for up to 15 s, and polling ends early if the child exits.
    // port_ is only written on a match, so a caller that starts a second instance must reset it
    // first.
    for (const auto end = Clock::now() + 15s; Clock::now() < end && web.Running();) {
      std::smatch m;
      const std::string out = web.Out();
      if (std::regex_search(out, m, address)) {
        port_ = std::stoi(m[1]);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // EXPECT rather than ASSERT, so the child is still returned to the caller and the failure
    // shows both of its output streams.
    EXPECT_GT(port_, 0) << "vidora-web did not start:\n" << web.Out() << web.Err();
    return web;
  }

  // A fresh client on each call. The 180 s read timeout covers a NextDocument request that waits
  // for a whole capture.
  std::unique_ptr<httplib::Client> Http() {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(180s);
    client->set_connection_timeout(10s);
    return client;
  }

  // Polls the page's status until `done` holds.
  template <class Condition>
  nlohmann::json WaitStatus(Condition done, std::chrono::seconds limit = 30s) {
    // Returns the last status that parsed, even when `done` never held, so the caller's assertion
    // prints what was last seen. It stays empty if no 200 came.
    nlohmann::json status;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (auto r = Http()->Get("/api/status"); r && r->status == 200) {
        // Parsing without exceptions: a body that is not JSON gives a value that is not an object,
        // so it is skipped and polling goes on.
        status = nlohmann::json::parse(r->body, nullptr, false);
        if (status.is_object() && done(status)) break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return status;
  }

  // scanimage with its own configuration: sane-airscan and SANE's eSCL backend pointed at
  // this vidora-web, network discovery off.
  CommandResult Scanimage(const std::vector<std::string>& args) {
    // The configuration is rewritten on every call. dll.conf loads both backends, and airscan
    // knows one fixed device named "Vidora" at this instance's /eSCL with discovery off; that
    // entry is why the tests can address "airscan:e0:Vidora". escl.conf is left empty.
    const fs::path sane = dir_ / "sane";
    fs::create_directories(sane);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    std::ofstream(sane / "dll.conf") << "airscan\nescl\n";
    std::ofstream(sane / "airscan.conf")
        << "[devices]\n\"Vidora\" = " << url << "/eSCL, eSCL\n\n[options]\ndiscovery = disable\n";
    std::ofstream(sane / "escl.conf") << "";
    auto env = ServiceEnv();
    env["SANE_CONFIG_DIR"] = sane.string();
    std::vector<std::string> argv{"/usr/bin/scanimage"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env, dir_, 180s);
  }

  // The simulator's whole-area size at `dpi` (the snapshot's size table).
  cv::Size TableSize(int dpi) {
    // `delivered_sizes` is keyed by the dpi as a string, and each row is [width, height]. cv::Size
    // takes them in that order.
    const auto truth = nlohmann::json::parse(Tool("vidora-sim", {"truth"}).out);
    const auto& row = truth["delivered_sizes"][std::to_string(dpi)];
    return {row[0].get<int>(), row[1].get<int>()};
  }

  // The camera is connected and streaming as the page sees it.
  void WaitConnected() {
    // A longer limit than the 30 s default, since the service has to find the simulated camera
    // first.
    const auto status =
        WaitStatus([](const nlohmann::json& s) { return s["connected"] == true; }, 40s);
    ASSERT_EQ(status["connected"], true) << status.dump();
  }

  // The service counts as answering when `vidoractl --session status` exits with 0.
  bool ServiceAnswers() { return Tool("vidoractl", {"--session", "status"}).exitCode == 0; }

  Child service_;
  int port_ = 0;
  int webCount_ = 0;
};

// Tests that need scanimage skip, rather than fail, when it is not installed.
bool HaveScanimage() { return fs::exists("/usr/bin/scanimage"); }

TEST_F(WebE2ETest, ScanimageThroughAirscanListsTheScannerAndAcquiresColourAt300Dpi) {
  if (!HaveScanimage()) GTEST_SKIP() << "scanimage is not installed (scripts/setup.sh)";
  Child web = StartWeb();
  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  const CommandResult list = Scanimage({"-L"});
  // The listing must name the device configured in airscan.conf, which shows that airscan reached
  // this instance's eSCL root.
  EXPECT_NE(list.out.find("airscan:e0:Vidora"), std::string::npos) << list.out << list.err;

  const fs::path out = dir_ / "colour300.png";
  const CommandResult scan = Scanimage({"-d", "airscan:e0:Vidora", "--mode", "Color",
                                        "--resolution", "300", "--format=png", "-o", out.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.err;
  const cv::Mat page = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(page.empty());
  // The PNG written by scanimage must have exactly the simulator's 300 dpi whole-area size, with
  // three channels for colour.
  EXPECT_EQ(page.size(), TableSize(300));
  EXPECT_EQ(page.channels(), 3);
  EXPECT_TRUE(web.Running());
}

// Debian 12's sane-airscan (0.99.27) offers no Lineart mode, although the capabilities list
// BlackAndWhite1: SANE's own eSCL backend asks for it.
TEST_F(WebE2ETest, ScanimageThroughSanesEsclBackendAcquiresBlackAndWhiteAt200Dpi) {
  if (!HaveScanimage()) GTEST_SKIP() << "scanimage is not installed (scripts/setup.sh)";
  Child web = StartWeb();
  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  const fs::path out = dir_ / "bw200.pnm";
  // This scan goes straight through SANE's escl backend, using a device URL built from the port
  // rather than an airscan name.
  const CommandResult scan =
      Scanimage({"-d", "escl:http://127.0.0.1:" + std::to_string(port_), "--mode", "Lineart",
                 "--resolution", "200", "--format=pnm", "-o", out.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.err;
  const cv::Mat page = cv::imread(out.string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.size(), TableSize(200));
  // Black and white only, and both of them.
  const cv::Mat grey = (page > 0) & (page < 255);
  EXPECT_EQ(cv::countNonZero(grey), 0);
  EXPECT_GT(cv::countNonZero(page == 0), 1000);
  EXPECT_GT(cv::countNonZero(page == 255), 1000);
}

TEST_F(WebE2ETest, BadRequestsUnknownJobsTwoClientsAndABrokenDownloadGetClearAnswers) {
  Child web = StartWeb();
  auto http = Http();
  // Malformed and unsatisfiable settings.
  auto r = http->Post("/eSCL/ScanJobs", "<scan:ScanSettings", "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("well-formed"), std::string::npos) << r->body;
  // A resolution the scanner does not offer gives 409, and the body names the refused value.
  r = http->Post("/eSCL/ScanJobs", SettingsXml("<scan:XResolution>600</scan:XResolution>"),
                 "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("600"), std::string::npos) << r->body;
  // A 200 KiB body must be refused as too large (413) before it is parsed.
  r = http->Post("/eSCL/ScanJobs", std::string(200 * 1024, '<'), "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Unknown jobs.
  for (const char* path : {"/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000/NextDocument",
                           "/eSCL/ScanJobs/..%2F..%2Fetc%2Fpasswd/NextDocument"}) {
    r = http->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  r = http->Delete("/eSCL/ScanJobs/nosuchjob");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  // Two clients at once: one job is taken, the other is told the scanner is busy. The
  // document is large (colour, lossless) so that it cannot pass whole into the socket buffers
  // of the client below that hangs up.
  const std::string settings = SettingsXml(
      "<scan:ColorMode>RGB24</scan:ColorMode><scan:XResolution>300</scan:XResolution>"
      "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>" +
      WholeArea());
  // Each request gets its own client, so the two posts really overlap. Checking the min and the
  // max accepts either order: exactly one 201 and one 503.
  auto post = [&] { return Http()->Post("/eSCL/ScanJobs", settings, "text/xml"); };
  auto first = std::async(std::launch::async, post);
  auto second = std::async(std::launch::async, post);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::min(a->status, b->status), 201);
  EXPECT_EQ(std::max(a->status, b->status), 503);
  const auto& created = a->status == 201 ? a : b;
  const std::string job = created->get_header_value("Location");
  // rfind with position 0 tests that the Location header starts with the jobs path.
  ASSERT_EQ(job.rfind("/eSCL/ScanJobs/", 0), 0u) << job;

  // A client that reads the head of the document and hangs up.
  {
    // The receive buffer is made small before connect, so most of the large PNG stays with the
    // server when the client closes after reading at most 512 bytes. The 180 s receive timeout
    // lets the first bytes wait for the capture.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + job + "/NextDocument HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    timeval wait{180, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[512];
    EXPECT_GT(::recv(fd, head, sizeof head, 0), 0);
    ::close(fd);
  }
  // The document is still there for the next try, whole, and then the job has no more.
  r = http->Get(job + "/NextDocument");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(std::to_string(r->body.size()), r->get_header_value("Content-Length"));
  const cv::Mat page =
      cv::imdecode(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(page.size(), TableSize(300));
  EXPECT_EQ(page.channels(), 3);
  r = http->Get(job + "/NextDocument");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The job can still be deleted after its document has been taken.
  r = http->Delete(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // After the hang-up, the front end and the service still run and the scanner reports Idle again.
  EXPECT_TRUE(web.Running());
  EXPECT_TRUE(ServiceAnswers());
  r = http->Get("/eSCL/ScannerStatus");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << r->body;
}

TEST_F(WebE2ETest, AJobWithoutRegionIsCutToTheDocumentAndPdfPagesHaveThePhysicalSize) {
  Child web = StartWeb();
  auto http = Http();
  // The preview must have found the page before the cut can follow it.
  const auto found = WaitStatus([](const nlohmann::json& s) { return s["valid"] == true; }, 60s);
  ASSERT_EQ(found["valid"], true) << found.dump();

  // Creates a job, fetches its document, then deletes the job whether or not the fetch worked, and
  // returns the fetch's response. If creation failed, the path becomes just "/NextDocument".
  auto scan = [&](const std::string& settings) {
    auto created = http->Post("/eSCL/ScanJobs", settings, "text/xml");
    EXPECT_TRUE(created && created->status == 201);
    const std::string job = created ? created->get_header_value("Location") : "";
    auto r = http->Get(job + "/NextDocument");
    http->Delete(job);
    return r;
  };
  auto r =
      scan(SettingsXml("<scan:ColorMode>RGB24</scan:ColorMode>"
                       "<scan:XResolution>100</scan:XResolution>"
                       "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const cv::Mat page =
      cv::imdecode(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), cv::IMREAD_UNCHANGED);
  const auto truth = nlohmann::json::parse(Tool("vidora-sim", {"truth"}).out);
  const auto& size = truth["documents"].at(0)["size_mm"];
  // Millimetres to pixels at 100 dpi is mm × 100 / 25.4; for example, 210 mm gives 826.8 px. A 4 %
  // tolerance allows for the cut's edges.
  const double width = size[0].get<double>() * 100 / 25.4;
  const double height = size[1].get<double>() * 100 / 25.4;
  EXPECT_NEAR(page.cols, width, width * 0.04) << page.cols << " x " << page.rows;
  EXPECT_NEAR(page.rows, height, height * 0.04) << page.cols << " x " << page.rows;

  r =
      scan(SettingsXml("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"
                       "<scan:XResolution>100</scan:XResolution>"
                       "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>" +
                       WholeArea()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.rfind("%PDF-", 0), 0u);
  std::smatch box;
  // The MediaBox's third and fourth numbers are the page width and height in points.
  ASSERT_TRUE(
      std::regex_search(r->body, box, std::regex(R"(/MediaBox \[\s*0 0 ([0-9.]+) ([0-9.]+))")));
  const cv::Size table = TableSize(100);
  // Points are pixels × 72 / dpi; for example, 850 px at 100 dpi gives 612 pt. This shows the PDF
  // carries the physical size of the whole area.
  EXPECT_NEAR(std::stod(box[1]), table.width * 72.0 / 100, 0.01);
  EXPECT_NEAR(std::stod(box[2]), table.height * 72.0 / 100, 0.01);
}

TEST_F(WebE2ETest, ThePageInterfaceFollowsTheCameraArmAndPlug) {
  Child web = StartWeb();
  auto http = Http();
  auto status = WaitStatus([](const nlohmann::json& s) { return s["connected"] == true; });
  ASSERT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["arm"], "open");
  EXPECT_GE(status["brightness"].get<int>(), 0);
  auto r = http->Get("/api/preview.jpg");
  // The preview can give non-200 answers for a while after connecting, so it is retried every 200
  // ms for up to 30 s.
  for (const auto end = Clock::now() + 30s; Clock::now() < end && (!r || r->status != 200);) {
    std::this_thread::sleep_for(200ms);
    r = http->Get("/api/preview.jpg");
  }
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const cv::Mat frame =
      cv::imdecode(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(frame.size(), cv::Size(687, 916));

  // Closing the arm must show in the status, and the message must say so.
  ASSERT_EQ(Tool("vidora-sim", {"arm", "closed"}).exitCode, 0);
  status = WaitStatus([](const nlohmann::json& s) { return s["arm"] == "closed"; });
  EXPECT_NE(status["message"].get<std::string>().find("arm is closed"), std::string::npos)
      << status.dump();

  // After unplugging, the status must report no camera, and both the page's snapshot and eSCL job
  // creation must give 503.
  ASSERT_EQ(Tool("vidora-sim", {"unplug"}).exitCode, 0);
  status = WaitStatus([](const nlohmann::json& s) { return s["connected"] == false; });
  EXPECT_EQ(status["connected"], false);
  EXPECT_NE(status["message"].get<std::string>().find("no camera"), std::string::npos)
      << status.dump();
  r = http->Post("/api/snapshot", R"({"mode":"color","dpi":100})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("no camera"), std::string::npos) << r->body;
  r = http->Post("/eSCL/ScanJobs", SettingsXml(""), "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // An unknown mode gives 400 even while no camera is present.
  r = http->Post("/api/snapshot", R"({"mode":"sepia"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The plug and the opened arm must bring the connection back within 40 s.
  ASSERT_EQ(Tool("vidora-sim", {"plug"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  status = WaitStatus([](const nlohmann::json& s) { return s["connected"] == true; }, 40s);
  EXPECT_EQ(status["connected"], true);
  // A snapshot answers with JSON holding its URL and size. Fetching the URL with download=1 must
  // give an attachment whose decoded size matches that JSON.
  r = http->Post("/api/snapshot", R"({"mode":"gray","dpi":100,"contrast":40,"format":"jpeg"})",
                 "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto answer = nlohmann::json::parse(r->body);
  r = http->Get(answer["url"].get<std::string>() + "?download=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  const cv::Mat snapshot =
      cv::imdecode(std::vector<std::uint8_t>(r->body.begin(), r->body.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(snapshot.cols, answer["width"].get<int>());
  EXPECT_EQ(snapshot.rows, answer["height"].get<int>());
  EXPECT_TRUE(web.Running());
}

TEST_F(WebE2ETest, ClientAddressesOutsideTheAllowedNetworksAreRefused) {
  {
    Child web = StartWeb({"--listen", "127.0.0.1:0", "--allow", "10.0.0.0/8"});
    auto r = Http()->Get("/eSCL/ScannerCapabilities");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  // Beyond loopback the default admits this machine's own networks; Avahi being absent (no
  // daemon in the test) is logged and costs nothing else.
  port_ = 0;
  Child web = StartWeb({"--listen", "0.0.0.0:0"});
  auto r = Http()->Get("/eSCL/ScannerCapabilities");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<scan:MaxWidth>2720</scan:MaxWidth>"), std::string::npos);
  EXPECT_TRUE(web.Running());
}

// The page in headless Chromium through WebDriver (tests/web/page_test.py). Screenshots land in
// $VIDORA_WEB_SCREENSHOTS when set, in the test's folder otherwise.
TEST_F(WebE2ETest, ThePageInHeadlessChromiumRefreshesFollowsTheDocumentAndDownloads) {
  // The test skips when the browser, its driver or the Python selenium package is missing.
  for (const char* needed :
       {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/lib/python3/dist-packages/selenium"}) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing (scripts/setup.sh)";
  }
  Child web = StartWeb();
  const char* shots = std::getenv("VIDORA_WEB_SCREENSHOTS");
  auto env = ServiceEnv();
  env["HOME"] = dir_.string();  // Chromium's profile stays in the test's folder
  // The Python script drives the page. It is given the page URL, the simulator tool so it can
  // change the scene, and folders for screenshots and downloads; it gets 200 s in all.
  const CommandResult r = RunCommand(
      {"/usr/bin/python3", std::string(VIDORA_TEST_SOURCE_DIR) + "/tests/web/page_test.py", "--url",
       "http://127.0.0.1:" + std::to_string(port_) + "/", "--sim",
       (BinaryDir() / "vidora-sim").string(), "--shots",
       shots != nullptr ? std::string(shots) : (dir_ / "shots").string(), "--downloads",
       (dir_ / "downloads").string()},
      env, dir_, 200s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(web.Running());
}

}  // namespace
}  // namespace e2e
