// JSON commands and information through the real service on a private bus: the command table,
// the information replies, broken texts, the caller's identity, path settings and the
// histogram monitor.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <signal.h>
#include <unistd.h>

#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using service::VidoraClient;

// The simulated camera's serial: model letter X at 5 and a 7 at 9 name the type 7756.
constexpr const char* kSerial = "OV_73X_1478_0089";

// Drives the JSON interface of a service started on a private bus and checks what the service
// writes back. Each test starts the service, usually through StartWithCamera, which configures the
// simulated camera and then polls LastConnectionInformation until the serial shows. Send and Ask
// preset their out-parameters to marker values, so a test can tell a value the service wrote from
// one it left alone. The effects are then read through Settings, Last, the configuration file,
// vidoractl and busctl output, and monitor pictures. The monitor tests also read window dumps of a
// virtual X display through ReadXwd.
struct Sent {
  bool written = false;
  std::int32_t result = 0;
};

// Outcome of one GetJsonInformation call. The two flags keep "nothing written" apart from "an
// empty text written": unknown and gated keys write nothing, while BarcodeResult writes an empty
// text with -1.
struct Info {
  bool textWritten = false;
  bool resultWritten = false;
  std::string text;
  std::int32_t result = 0;
};

class JsonE2ETest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // After the fixture has pointed the session bus at the private daemon.
    client_ = std::make_unique<VidoraClient>(service::BusChoice::kSession);
  }
  // Drops the client before the base fixture tears down, the reverse of the order in SetUp.
  void TearDown() override {
    client_.reset();
    ServiceTest::TearDown();
  }

  // A service whose driver runs on the simulated camera with a known identity.
  Child StartWithCamera() {
    // EXPECT rather than ASSERT, so a failed camera setup is recorded but the service still
    // starts. Lens 2 and prime light 3 come back later as EpromLensVersion and EpromPrimeLight "2"
    // and "3".
    EXPECT_EQ(
        Tool("vidora-sim", {"camera", "--serial", kSerial, "--lens", "2", "--prime-light", "3"})
            .exitCode,
        0);
    Child service = StartService();
    EXPECT_TRUE(WaitForDriver(true, 20s));
    // The camera is connected once its identity shows up.
    const auto end = Clock::now() + 30s;
    // value() with a default copes with the empty object Last returns before any reply. When the
    // 30 s run out the loop ends quietly, and the serial checks in the tests then report the
    // failure.
    while (Clock::now() < end &&
           Last().value("LastConnectedSerialNumberString", std::string()) != kSerial) {
      std::this_thread::sleep_for(100ms);
    }
    return service;
  }

  // The call itself must return S_OK for every text; the JSON outcome travels only in result. If
  // result still holds -12345 afterwards, the service did not write it (barcodeconfiguration, for
  // example), so written is false.
  Sent Send(const std::string& text) {
    Sent sent;
    std::int32_t result = -12345;
    EXPECT_EQ(client_->SetJsonCommand(text, &result), service::S_OK) << text;
    sent.written = result != -12345;
    sent.result = result;
    return sent;
  }

  // Same marker scheme as Send, with "<unwritten>" for the text. An unwritten text is replaced by
  // an empty string so callers never see the marker.
  Info Ask(const std::string& key) {
    Info info;
    std::string text = "<unwritten>";
    std::int32_t result = -12345;
    EXPECT_EQ(client_->GetJsonInformation(key, &text, &result), service::S_OK) << key;
    info.textWritten = text != "<unwritten>";
    info.resultWritten = result != -12345;
    info.text = info.textWritten ? text : std::string();
    info.result = result;
    return info;
  }

  // Json::parse throws on a text that is not JSON, including an empty one. A settings reply that
  // fails to parse therefore fails the test with an exception.
  Json Settings() {
    const Info info = Ask("ServiceSettings");
    EXPECT_EQ(info.result, 0);
    return Json::parse(info.text);
  }
  // An empty object instead of a parse keeps the polling loops working while no camera answers
  // yet. Lookups on it simply yield null.
  Json Last() {
    const Info info = Ask("LastConnectionInformation");
    if (!info.textWritten || info.text.empty()) return Json::object();
    return Json::parse(info.text);
  }
  // The settings without the save stamp, which the saver rewrites at will.
  Json StableSettings() {
    Json settings = Settings();
    settings.erase("#METADATA_TIMESTAMP_UTC#");
    settings.erase("#METADATA_VERSION#");
    return settings;
  }

  // The file the settings saver writes, under the fixture's root_ rather than the real /var.
  fs::path ConfigurationFile() const {
    return root_ / "var/lib/orvanta/VidoraService/ServiceConfiguration.txt";
  }

  // The condition is tried before the deadline is checked, so even a zero limit gets one try, and
  // a condition that already holds returns at once. Between tries the helper sleeps 50 ms, and it
  // returns false once the limit has passed.
  static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<VidoraClient> client_;
};

TEST_F(JsonE2ETest, EveryCommandAnswersItsCodeWithTheDriverUp) {
  Child service = StartWithCamera();
  const std::string ownUid = std::to_string(geteuid());
  // An empty result means the command must leave iCommandResult untouched.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::int32_t> result;  // nothing: iCommandResult stays unwritten
  };
  // The codes, as listed: -4 for text that is not a JSON object, -5 for empty text, -6 for an
  // object with no members, and -7 for a missing or unknown cmd. The cmd key is case-sensitive,
  // its value is not ("RESUME", "Setting"). Ignored control members such as "writelog" or WriteLog
  // 2 still answer 0.
  const std::vector<Case> cases{
      {"resume in capitals", R"({"cmd":"RESUME"})", 0},
      {"resume", R"({"cmd":"resume"})", 0},
      {"no cmd member", R"({"x":1})", -7},
      {"cmd key in other case", R"({"Cmd":"resume"})", -7},
      {"unknown command", R"({"cmd":"frobnicate"})", -7},
      {"object without members", "{}", -6},
      {"empty text", "", -5},
      {"array", "[1]", -4},
      {"number", "123", -4},
      {"control, lower-case key only", R"({"cmd":"control","writelog":0})", 0},
      {"control, sleep interval as text", R"({"cmd":"control","SetSleepInterval":"3"})", 0},
      {"control, WriteLog out of range", R"({"cmd":"control","WriteLog":2})", 0},
      {"control, flash tables",
       R"({"cmd":"control","FlashBrightness_00":"5","FlashGain_26":7,"FlashBrightness_27":1,"FlashGain_5":1})",
       0},
      {"setting without members", R"({"cmd":"setting"})", 0},
      {"setting", R"({"cmd":"Setting","MyKey":"x","Num":5,"Frac":5.5,"Flag":true,"Obj":{"a":1}})",
       0},
      {"lenscorrection", R"({"cmd":"lenscorrection"})", 0},
      {"barcodeconfiguration", R"({"cmd":"barcodeconfiguration","Types":["QR","EAN13"]})",
       std::nullopt},
      {"own identity", R"({"cmd":"SetCurrentUserSID","SID":")" + ownUid + R"("})", std::nullopt},
      {"SetCurrentUserSID without SID", R"({"cmd":"SetCurrentUserSID"})", std::nullopt},
  };
  // The code is compared only when one is expected and one was written; the written flag must
  // match in every case.
  for (const Case& c : cases) {
    const Sent sent = Send(c.text);
    EXPECT_EQ(sent.written, c.result.has_value()) << c.what;
    if (c.result && sent.written) {
      EXPECT_EQ(sent.result, *c.result) << c.what;
    }
  }

  // Their effects: numbers as text and as JSON numbers alike, member keys case-sensitive.
  EXPECT_EQ(Last()["CurrentSleepInterval"], "3");
  // The interval was given as the text "3" in the table above and now goes in as the number 5.
  // Both forms must be taken.
  EXPECT_EQ(Send(R"({"cmd":"control","SetSleepInterval":5})").result, 0);
  Json settings = Settings();
  EXPECT_EQ(settings["Key"], "ServiceSettings");
  EXPECT_EQ(settings["MyKey"], "x");
  // Setting values are stored as strings: 5 becomes "5", 5.5 becomes "5.5", true becomes "true",
  // and an object becomes the word "object".
  EXPECT_EQ(settings["Num"], "5");
  EXPECT_EQ(settings["Frac"], "5.5");
  EXPECT_EQ(settings["Flag"], "true");
  EXPECT_EQ(settings["Obj"], "object");
  EXPECT_EQ(settings["SleepInterval"], "5");
  EXPECT_FALSE(settings.contains("WriteLog")) << "writelog and WriteLog 2 must change nothing";
  EXPECT_FALSE(settings.contains("cmd"));
  // WriteLog accepts "0" as text and 1 as a number, but neither the lower-case key nor the
  // out-of-range 2 from the table.
  EXPECT_EQ(Send(R"({"cmd":"control","WriteLog":"0"})").result, 0);
  EXPECT_EQ(Settings()["WriteLog"], "0");
  EXPECT_EQ(Send(R"({"cmd":"control","WriteLog":1})").result, 0);
  settings = Settings();
  EXPECT_EQ(settings["WriteLog"], "1");
  EXPECT_EQ(settings["SleepInterval"], "5") << "WriteLog must not touch the sleep interval";
  EXPECT_EQ(Last()["LensCorrectionImageSet"], "0") << "no lens picture exists for the camera";

  // The settings reach the configuration file within about half a second.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The whole file is reread on each poll and searched for the compact member text.
        std::ifstream in(ConfigurationFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find(R"("MyKey":"x")") != std::string::npos;
      },
      3s));
}

TEST_F(JsonE2ETest, InformationRepliesCarryTheCameraAndTheThreads) {
  Child service = StartWithCamera();
  const Info info = Ask("LastConnectionInformation");
  ASSERT_TRUE(info.textWritten && info.resultWritten);
  EXPECT_EQ(info.result, 0);
  const Json last = Json::parse(info.text);
  for (const char* member : {"Key",
                             "LastConnectedSerialNumber",
                             "LastConnectedFirmware",
                             "LastConnectedSerialNumberString",
                             "ArmStatus",
                             "CamStatus",
                             "LaserStatus",
                             "LightStatus",
                             "ExternalPowerStatus",
                             "FlashSupport",
                             "SixthGeneration",
                             "TemperatureCase",
                             "TemperatureHeatSink",
                             "EpromCamType",
                             "EpromLensVersion",
                             "EpromPrimeLight",
                             "FrameCounter",
                             "BadFrameCounter",
                             "CurrentBrightness",
                             "CurrentSleepInterval",
                             "LensCorrectionImageSet",
                             "AutoWhiteBalanceMethod",
                             "NewBrightness",
                             "FastProcessing",
                             "TimeAcquireThread",
                             "TimeControllerThread",
                             "TimeManagerThread",
                             "TimeRefreshStatusThread",
                             "CamType"}) {
    // ASSERT, so a missing member stops the test before the checks below index it.
    ASSERT_TRUE(last.contains(member)) << member << " in " << info.text;
    EXPECT_TRUE(last[member].is_string()) << member;
  }
  // The list above holds exactly 29 names, so any extra member fails this check.
  EXPECT_EQ(last.size(), 29u) << info.text;
  EXPECT_EQ(last["Key"], "LastConnectionInformation");
  EXPECT_EQ(last["LastConnectedSerialNumberString"], kSerial);
  EXPECT_EQ(last["CamType"], "7756");
  EXPECT_EQ(last["CamStatus"], "3");
  EXPECT_EQ(last["EpromLensVersion"], "2");
  EXPECT_EQ(last["EpromPrimeLight"], "3");
  EXPECT_EQ(last["NewBrightness"], "1");
  // Heartbeats are file times of this very minute (100 ns units since 1601).
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Microseconds since 1970 times 10 gives 100 ns units, and 116444736000000000 is the number of
  // those units from 1601 to 1970. At the Unix epoch, for example, the result is exactly that
  // offset.
  const std::uint64_t nowFileTime =
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now).count()) *
          10 +
      116444736000000000ull;
  for (const char* beat : {"TimeAcquireThread", "TimeControllerThread", "TimeManagerThread",
                           "TimeRefreshStatusThread"}) {
    const std::uint64_t value = std::stoull(last[beat].get<std::string>());
    // The subtraction is unsigned, so a heartbeat stamped in the future wraps to a huge number and
    // fails too. The bound of 60 × 10,000,000 units is 60 s.
    EXPECT_LT(nowFileTime - value, 60ull * 10'000'000) << beat;
  }
  // Members in byte order of their keys, every value a string: the compact form.
  EXPECT_EQ(info.text.find(' '), std::string::npos);
  // rfind at position 0 is a prefix test. ArmStatus sorts first because 'r' precedes 'u' in
  // AutoWhiteBalanceMethod, the only other key starting with A.
  EXPECT_EQ(info.text.rfind(R"({"ArmStatus":)", 0), 0u);

  // Each such request records the device data in the settings.
  Json settings = Settings();
  EXPECT_EQ(settings["Eprom_SerialNumber"], kSerial);
  EXPECT_EQ(settings["Eprom_LensVersion"], "2");
  EXPECT_EQ(settings["Eprom_PrimeLight"], "3");
  EXPECT_TRUE(settings.contains("Eprom_CamType"));

  const Info brightness = Ask("BrightnessInformation");
  EXPECT_EQ(brightness.result, 0);
  // Parsed JSON is compared, so the order of the members and the spacing do not matter.
  EXPECT_EQ(Json::parse(brightness.text),
            Json::parse(R"({"Brightness_Preview_Factor":"0","Brightness_Snapshot_Factor":"0"})"));

  // No barcode engine, no reading: an empty text with -1, every time.
  for (int i = 0; i < 2; ++i) {
    // Asked twice so that the empty reply with -1 is shown to repeat, not just to happen once.
    const Info barcode = Ask("BarcodeResult");
    EXPECT_TRUE(barcode.textWritten && barcode.resultWritten);
    EXPECT_EQ(barcode.text, "");
    EXPECT_EQ(barcode.result, -1);
  }

  // Keys are exact: nothing is written for a key in the wrong case or an unknown one.
  for (const char* key : {"lastconnectioninformation", "Nothing", ""}) {
    const Info unknown = Ask(key);
    EXPECT_FALSE(unknown.textWritten || unknown.resultWritten) << key;
  }

  // A configuration member named Key replaces the constant.
  EXPECT_EQ(Send(R"({"cmd":"setting","Key":"mine"})").result, 0);
  // The stored Key member now wins over "ServiceSettings", which the earlier checks saw.
  EXPECT_EQ(Settings()["Key"], "mine");

  // The same from the command line.
  CommandResult cli = Tool("vidoractl", {"json", R"({"cmd":"setting","FromCli":5})"});
  EXPECT_EQ(cli.exitCode, 0) << cli.err;
  // vidoractl json prints the result code and exits 0 only for 0. It prints "-" with exit 0 when
  // no result was written, and info exits 1 with "result -1" on stderr.
  EXPECT_EQ(cli.out, "0\n");
  cli = Tool("vidoractl", {"json", R"({"cmd":"frobnicate"})"});
  EXPECT_EQ(cli.exitCode, 1);
  EXPECT_EQ(cli.out, "-7\n");
  cli = Tool("vidoractl", {"json", R"({"cmd":"barcodeconfiguration"})"});
  EXPECT_EQ(cli.exitCode, 0);
  EXPECT_EQ(cli.out, "-\n");
  cli = Tool("vidoractl", {"info", "ServiceSettings"});
  EXPECT_EQ(cli.exitCode, 0) << cli.err;
  EXPECT_EQ(Json::parse(cli.out)["FromCli"], "5");
  cli = Tool("vidoractl", {"info", "BarcodeResult"});
  EXPECT_EQ(cli.exitCode, 1);
  EXPECT_NE(cli.err.find("result -1"), std::string::npos) << cli.err;
  EXPECT_EQ(Tool("vidoractl", {"info", "NoSuchKey"}).exitCode, 1);
}

TEST_F(JsonE2ETest, TheDriverDownGatesCameraCommandsAndInformation) {
  Child service = StartWithCamera();
  // No camera connected, the driver up: the interval is not stored and says so, even though
  // the flash keys beside it were handed on.
  ASSERT_EQ(Tool("vidora-sim", {"unplug"}).exitCode, 0);
  // The no-camera object knows no last camera.
  ASSERT_TRUE(WaitUntil([&] { return Last()["LastConnectedSerialNumberString"] == ""; }, 20s));
  // With the camera unplugged, the interval refusal makes the whole command answer -1. The same
  // flash member on its own answers 0.
  EXPECT_EQ(Send(R"({"cmd":"control","SetSleepInterval":4,"FlashGain_00":1})").result, -1);
  EXPECT_EQ(Send(R"({"cmd":"control","FlashGain_00":1})").result, 0);
  ASSERT_EQ(Tool("vidora-sim", {"plug"}).exitCode, 0);

  // shutdown stops the driver but keeps the service answering. The calls below show which commands
  // still work with the driver down.
  EXPECT_EQ(Send(R"({"cmd":"shutdown"})").result, 0);
  ASSERT_TRUE(WaitForDriver(false, 20s));
  // StopDriver waits until the driver has stopped and let go of its cameras.
  EXPECT_EQ(client_->StopDriver(), service::S_OK);

  // With the driver stopped, the camera-bound commands leave the result unwritten. The interval
  // still answers -1, setting still answers 0, and an unknown cmd still answers -7.
  EXPECT_FALSE(Send(R"({"cmd":"lenscorrection"})").written);
  EXPECT_FALSE(Send(R"({"cmd":"SetCurrentUserSID","SID":"0"})").written);
  EXPECT_EQ(Send(R"({"cmd":"control","SetSleepInterval":4})").result, -1);
  EXPECT_FALSE(Send(R"({"cmd":"control","FlashGain_00":1})").written);
  EXPECT_EQ(Send(R"({"cmd":"setting","WhileDown":"1"})").result, 0);
  EXPECT_EQ(Send(R"({"cmd":"Nope"})").result, -7);
  for (const char* key : {"BarcodeResult", "BrightnessInformation"}) {
    const Info gated = Ask(key);
    EXPECT_FALSE(gated.textWritten || gated.resultWritten) << key;
  }
  // LastConnectionInformation still answers, with zeros for the camera, no CamType member, and a
  // manager heartbeat that keeps running.
  const Info info = Ask("LastConnectionInformation");
  EXPECT_EQ(info.result, 0);
  const Json last = Json::parse(info.text);
  EXPECT_EQ(last["CamStatus"], "0");
  EXPECT_EQ(last["LastConnectedSerialNumberString"], "");
  EXPECT_EQ(last["FrameCounter"], "0");
  EXPECT_FALSE(last.contains("CamType"));
  EXPECT_NE(last["TimeManagerThread"], "0");
  EXPECT_EQ(last["NewBrightness"], "1");
  EXPECT_EQ(Settings()["Eprom_SerialNumber"], "");
  EXPECT_EQ(Settings()["WhileDown"], "1");

  // resume starts the driver again, so the service is back up when the test ends.
  EXPECT_EQ(Send(R"({"cmd":"resume"})").result, 0);
  EXPECT_TRUE(WaitForDriver(true, 20s));
}

TEST_F(JsonE2ETest, BrokenTextsChangeNothingAndTheServiceLives) {
  Child service = StartWithCamera();
  // The marker member makes the snapshot non-trivial, so an accidental reset of the settings would
  // show.
  ASSERT_EQ(Send(R"({"cmd":"setting","Before":"1"})").result, 0);
  const Json before = StableSettings();

  // 100,000 '[' followed by as many ']' inside a setting command, and below, the same depth of
  // nested objects and a 10 MiB string value.
  std::string deep = R"({"cmd":"setting","A2":)";
  deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
  std::string deepObjects = R"({"cmd":"setting","A3":)";
  for (int i = 0; i < 100'000; ++i) deepObjects += R"({"a":)";
  deepObjects += "1" + std::string(100'000, '}') + "}";
  std::string huge = R"({"cmd":"setting","A9":")" + std::string(10 * 1024 * 1024, 'x') + R"("})";
  // Every text here, including duplicate keys, a duplicate cmd and trailing garbage, is expected
  // to give -4, the code for text that is not a single valid object. None of their members may be
  // stored.
  const std::vector<std::pair<const char*, std::string>> broken{
      {"cut off after a member", R"({"cmd":"setting","A1":"1",)"},
      {"cut off inside a value", R"({"cmd":"setting","A1":"30)"},
      {"cut off shutdown", R"({"cmd":"shutdown")"},
      {"arrays 100,000 deep", deep},
      {"objects 100,000 deep", deepObjects},
      {"bad escape", R"({"cmd":"setting","A4":"a\qb"})"},
      {"lone surrogate", R"({"cmd":"setting","A4":"\ud800"})"},
      {"number beyond 64 bits", R"({"cmd":"setting","A5":184467440737095516160})"},
      {"negative number beyond 64 bits", R"({"cmd":"setting","A5":-99999999999999999999})"},
      {"duplicate key", R"({"cmd":"setting","A6":"1","A6":"2"})"},
      {"duplicate cmd", R"({"cmd":"setting","cmd":"shutdown","A7":"1"})"},
      {"trailing garbage", R"({"cmd":"setting","A8":"1"} x)"},
      {"10 MB", huge},
  };
  for (const auto& [what, text] : broken) {
    const Sent sent = Send(text);
    EXPECT_TRUE(sent.written) << what;
    EXPECT_EQ(sent.result, -4) << what;
  }
  // StableSettings leaves out the save stamps, which may change between the two reads.
  EXPECT_EQ(StableSettings(), before);
  EXPECT_TRUE(WaitForDriver(true, 5s)) << "the broken shutdown text must not stop the driver";
  EXPECT_TRUE(service.Running());

  // The same through an outside client that knows nothing of our proxy.
  const CommandResult plain =
      Busctl({"call", kName, kPath, kInterface, "SetJsonCommand", "s", R"({"cmd":"setting",)"});
  // busctl prints the reply signature and then the three values. The middle value is 1 here, where
  // a result is written, and 0 in the identity test's replies that expect none.
  EXPECT_EQ(plain.out, "iui 0 1 -4\n") << plain.err;
  EXPECT_EQ(StableSettings(), before);
}

TEST_F(JsonE2ETest, PathSettingsStayInsideTheServiceFolders) {
  // Both folders exist before the service starts, so the path checks run on real directories.
  fs::create_directories(root_ / "var/tmp/orvanta");
  fs::create_directories(root_ / "var/lib/orvanta/VidoraService");
  // A link inside the folder that points out of it is no way out either.
  fs::create_directory_symlink("/etc", root_ / "var/tmp/orvanta/escape");
  Child service = StartWithCamera();
  const std::string inside = (root_ / "var/tmp/orvanta/debug").string();
  struct Case {
    std::string value;
    std::int32_t result;
  };
  // Refused: an outside absolute path, a ".." walk out, the link to /etc, the parent var/tmp, and
  // a relative path. Accepted: a folder inside either service folder, and the empty text.
  const std::vector<Case> cases{
      {"/etc", -1},
      {(root_ / "var/tmp/orvanta/../../../etc").string(), -1},
      {(root_ / "var/tmp/orvanta/escape").string(), -1},
      {(root_ / "var/tmp").string(), -1},
      {"relative/folder", -1},
      {inside, 0},
      {(root_ / "var/lib/orvanta/VidoraService").string(), 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    // Other carries the same value, so each case also shows that a refused path leaves the rest of
    // the command in effect.
    const Json command = {
        {"cmd", "setting"}, {"WriteDebugImagesPath", c.value}, {"Other", c.value}};
    EXPECT_EQ(Send(command.dump()).result, c.result) << c.value;
    const Json settings = Settings();
    // A refused path is not stored; the other members of the command still are.
    EXPECT_EQ(settings["Other"], c.value);
    if (c.result == 0) {
      EXPECT_EQ(settings["WriteDebugImagesPath"], c.value);
    } else {
      // value() with a default, because a refused path may leave the member absent.
      EXPECT_NE(settings.value("WriteDebugImagesPath", std::string()), c.value);
    }
  }
  // Refusals are logged.
  service.Signal(SIGTERM);
  // Waiting for the exit first makes Err() hold everything the service wrote to stderr.
  service.WaitFor(10s);
  EXPECT_NE(service.Err().find("WriteDebugImagesPath refused"), std::string::npos);
}

TEST_F(JsonE2ETest, OnlyRootMaySetAnotherUsersIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  // A system-like bus that any user may reach and call.
  const fs::path busDir = dir_ / "open";
  fs::create_directories(busDir);
  const fs::path policy = busDir / "open.conf";
  // Any account may own names and send to anyone, so calls made as nobody reach the service.
  std::ofstream(policy) << "<busconfig><policy context=\"default\"><allow own=\"*\"/>"
                           "<allow send_destination=\"*\"/></policy></busconfig>\n";
  PrivateBus bus(busDir, policy);
  ASSERT_TRUE(bus.Started());
  auto env = ServiceEnv();
  env["VIDORA_BUS"] = "system";
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.Address();
  ASSERT_EQ(Tool("vidora-sim", {"camera", "--serial", kSerial}).exitCode, 0);
  // Spawned directly with this environment, so the service joins the open bus as its system bus.
  Child service = Spawn({(BinaryDir() / "ov_vidora_service").string()}, env, dir_);

  // With a user name, busctl runs under setpriv as that user, with group nogroup and no
  // supplementary groups. An empty name runs it as the test's root account.
  auto call = [&](const std::string& user, const std::string& sid) {
    std::vector<std::string> argv;
    if (!user.empty()) {
      argv = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
    }
    for (const std::string& a :
         {std::string("busctl"), "--address=" + bus.Address(), std::string("call"),
          std::string(kName), std::string(kPath), std::string(kInterface),
          std::string("SetJsonCommand"), std::string("s"),
          R"({"cmd":"SetCurrentUserSID","SID":")" + sid + R"("})"}) {
      argv.push_back(a);
    }
    return RunCommand(argv, {}, dir_);
  };
  // Wait for the driver: only then does the command get as far as the identity check.
  CommandResult probe;
  // Earlier replies differ while the driver is still starting; the refusal with -1 shows the
  // identity check is reached.
  ASSERT_TRUE(WaitUntil(
      [&] {
        probe = call("nobody", "root");
        return probe.out == "iui 0 1 -1\n";
      },
      30s))
      << probe.out << probe.err << service.Err();
  const std::string nobodyUid = std::to_string(65534);
  // nobody may name only itself, by uid or by name; "0", "root" and the empty text are refused
  // with -1. Accepted calls write no result.
  EXPECT_EQ(call("nobody", "0").out, "iui 0 1 -1\n");
  EXPECT_EQ(call("nobody", "").out, "iui 0 1 -1\n");
  EXPECT_EQ(call("nobody", nobodyUid).out, "iui 0 0 0\n");
  EXPECT_EQ(call("nobody", "nobody").out, "iui 0 0 0\n");
  EXPECT_EQ(call("", nobodyUid).out, "iui 0 0 0\n") << "root may name anyone";
  service.Signal(SIGTERM);
  service.WaitFor(10s);
  EXPECT_NE(service.Err().find("SetCurrentUserSID refused"), std::string::npos);
}

TEST_F(JsonE2ETest, MonitorTogglesDrawsThePreviewHistogramsAndTakesClicks) {
  // The open arm and a text page go in before the start, so the preview frames that feed the
  // histograms have content.
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim",
                 {"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "3"})
                .exitCode,
            0);
  Child service = StartWithCamera();

  auto picture = [&]() {
    const CommandResult out = Tool("vidoractl", {"monitor", (dir_ / "monitor.png").string()});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    return cv::imread((dir_ / "monitor.png").string(), cv::IMREAD_COLOR);
  };
  // Charted when the area of the first chart holds more than the dialog's face colour.
  auto charted = [](const cv::Mat& p) {
    if (p.empty()) return false;
    const cv::Mat chart = p(cv::Rect(50, 30, 260, 120));
    cv::Mat face;
    cv::inRange(chart, cv::Scalar::all(240), cv::Scalar::all(240), face);
    return static_cast<std::size_t>(cv::countNonZero(face)) < chart.total() / 2;
  };

  const cv::Mat hidden = picture();
  // The monitor picture has this size even while the window is hidden.
  ASSERT_EQ(hidden.cols, 375);
  ASSERT_EQ(hidden.rows, 510);
  EXPECT_FALSE(charted(hidden)) << "nothing handed over yet";

  EXPECT_EQ(client_->ShowHistogramm(0), service::S_OK);  // shows, whatever the argument
  cv::Mat shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = picture();
        return charted(shown);
      },
      30s));
  // Kept in the test folder for a look when a later check fails.
  cv::imwrite((dir_ / "shown.png").string(), shown);

  // The calibration button, through the window's click handler.
  const CommandResult click = Busctl({"call", kName, kPath, "com.orvanta.VidoraService1.TestHooks",
                                      "MonitorClick", "ii", "355", "152"});
  // A click at (355, 152) must answer 222, and a click at (5, 5), on no button, must answer 0.
  EXPECT_EQ(click.out, "i 222\n") << click.err;
  const CommandResult miss = Busctl({"call", kName, kPath, "com.orvanta.VidoraService1.TestHooks",
                                     "MonitorClick", "ii", "5", "5"});
  EXPECT_EQ(miss.out, "i 0\n") << miss.err;

  EXPECT_EQ(client_->ShowHistogramm(1), service::S_OK);  // hides
  // The service still answers after the window is hidden.
  EXPECT_EQ(Tool("vidoractl", {"info", "ServiceSettings"}).exitCode, 0);
}

// A window dump of the X server (xwd's format, 24-bit TrueColor) as a BGR picture.
cv::Mat ReadXwd(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // Reads the index-th 32-bit header word, most significant byte first. Out of range it returns 0,
  // so a short file gives zero width or height and an empty picture.
  auto field = [&](int index) -> std::uint32_t {
    const std::size_t at = static_cast<std::size_t>(index) * 4;
    if (at + 4 > bytes.size()) return 0;
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
  };
  // xwd header words: 0 header size, 4 width, 5 height, 7 byte order, 11 bits per pixel, 12 bytes
  // per line, 19 number of colour map entries.
  const std::uint32_t headerSize = field(0), width = field(4), height = field(5);
  const std::uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
  const std::uint32_t colours = field(19);
  // Pixels follow the header and a 12-byte entry per colour; with a 100-byte header and 256
  // colours they start at byte 3,172.
  const std::size_t pixels = headerSize + std::size_t{colours} * 12;
  // Only 32-bit pixels are read, and the rows must fit in the file, or the result is an empty
  // picture.
  if (bitsPerPixel != 32 || width == 0 || height == 0 ||
      pixels + std::size_t{bytesPerLine} * height > bytes.size()) {
    return {};
  }
  cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are stepped by bytesPerLine, which may include padding beyond width × 4.
      const unsigned char* p = &bytes[pixels + std::size_t{y} * bytesPerLine + x * 4];
      // Least significant byte first: blue, green, red, unused.
      const bool lsb = byteOrder == 0;
      // In the other byte order the word reads unused, red, green, blue, so blue sits in the
      // fourth byte.
      picture.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) =
          lsb ? cv::Vec3b(p[0], p[1], p[2]) : cv::Vec3b(p[3], p[2], p[1]);
    }
  }
  return picture;
}

TEST_F(JsonE2ETest, MonitorWindowOnAVirtualDisplay) {
  if (system("command -v Xvfb >/dev/null && command -v xwd >/dev/null") != 0) {
    GTEST_SKIP() << "Xvfb or xwd is not installed (scripts/setup.sh installs both)";
  }
  // Spreads parallel test processes over displays 90 to 489; process 12345, for example, gets
  // ":435".
  const std::string display = ":" + std::to_string(90 + getpid() % 400);
  // -noreset: without it the server resets whenever its last client leaves (our probes), and a
  // connection made during the reset is refused.
  Child xvfb = Spawn(
      {"Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}, {}, dir_);
  // The server counts as up once a dump of its root window succeeds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return RunCommand({"xwd", "-root", "-silent", "-display", display, "-out",
                           (dir_ / "probe.xwd").string()},
                          {}, dir_)
                   .exitCode == 0;
      },
      10s))
      << "Xvfb did not start";
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim",
                 {"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "4"})
                .exitCode,
            0);
  ASSERT_EQ(Tool("vidora-sim", {"camera", "--serial", kSerial}).exitCode, 0);
  Child service = StartService({{"DISPLAY", display}});
  ASSERT_TRUE(WaitForDriver(true, 20s));
  const fs::path dump = dir_ / "monitor.xwd";
  // xwd finds the window by its name and fails while no such window is shown.
  auto grab = [&] {
    return RunCommand({"xwd", "-silent", "-display", display, "-name",
                       "vidora_service - Histogrammanalyse", "-out", dump.string()},
                      {}, dir_);
  };
  EXPECT_NE(grab().exitCode, 0) << "the window is created hidden";

  // The call toggles the window: here 1 shows it, and the same call below hides it again.
  ASSERT_EQ(client_->ShowHistogramm(1), service::S_OK);
  cv::Mat shot;
  // Shown, with the charts of a real preview histogram once frames have been handed over.
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (grab().exitCode != 0) return false;
        shot = ReadXwd(dump);
        // The dump must have the monitor picture's size, and fewer than 12,000 of the 24,000
        // pixels in the chart area may be the face grey.
        if (shot.cols != 375 || shot.rows != 510) return false;
        cv::Mat face;
        cv::inRange(shot(cv::Rect(110, 30, 200, 120)), cv::Scalar::all(240), cv::Scalar::all(240),
                    face);
        return cv::countNonZero(face) < 200 * 120 / 2;
      },
      40s))
      << service.Err();
  if (const char* keep = std::getenv("VIDORA_MONITOR_SCREENSHOT");
      keep != nullptr && !shot.empty()) {
    cv::imwrite(keep, shot);
  }
  // What the window shows is what clients get as the monitor's picture.
  const CommandResult saved = Tool("vidoractl", {"monitor", (dir_ / "picture.png").string()});
  EXPECT_EQ(saved.exitCode, 0) << saved.err;
  const cv::Mat picture = cv::imread((dir_ / "picture.png").string());
  // The picture saved through vidoractl must match the window dump in size.
  EXPECT_EQ(picture.size(), shot.size());

  ASSERT_EQ(client_->ShowHistogramm(1), service::S_OK);
  EXPECT_TRUE(WaitUntil([&] { return grab().exitCode != 0; }, 10s)) << "hidden again";
}

// The window toolkit ends the process when it cannot reach the display; the monitor must
// cost only its window then.
TEST_F(JsonE2ETest, MonitorOnAnUnreachableDisplayKeepsTheServiceUp) {
  // Starts at 4000 plus the process id modulo 1000 and steps past any display that already has a
  // socket, so nothing listens on the chosen one.
  int number = 4000 + getpid() % 1000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim", {"camera", "--serial", kSerial}).exitCode, 0);
  Child service = StartService({{"DISPLAY", ":" + std::to_string(number)}});
  ASSERT_TRUE(WaitForDriver(true, 20s));

  // Showing on the unreachable display must only log "cannot be reached" to stderr.
  ASSERT_EQ(client_->ShowHistogramm(1), service::S_OK);
  EXPECT_TRUE(
      WaitUntil([&] { return service.Err().find("cannot be reached") != std::string::npos; }, 10s))
      << service.Err();
  EXPECT_TRUE(service.Running()) << service.Err();
  const CommandResult saved = Tool("vidoractl", {"monitor", (dir_ / "picture.png").string()});
  EXPECT_EQ(saved.exitCode, 0) << saved.err;
  // Without a window the monitor picture is still drawn at 375 × 510.
  EXPECT_EQ(cv::imread((dir_ / "picture.png").string()).size(), cv::Size(375, 510));
  // A second toggle after the failure must answer S_OK and leave the process running.
  EXPECT_EQ(client_->ShowHistogramm(1), service::S_OK);
  EXPECT_TRUE(service.Running());
}

}  // namespace
}  // namespace e2e
