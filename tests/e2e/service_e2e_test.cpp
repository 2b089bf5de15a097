// The service program end to end: bus interface, client instances, stop paths, registration,
// policy.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/registry.h"
#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::BusChoice;
using service::VidoraClient;

// Returns the count from the first status output, or -99 when the call leaves it untouched, as a
// stopped or suspended driver does. The call's return code is ignored.
std::int32_t ClientCount(VidoraClient& client) {
  std::int32_t n = -99;
  client.GetServiceStatus(&n, nullptr, nullptr, nullptr, nullptr, nullptr);
  return n;
}

// Parses busctl introspect output, where each line begins with a member name and its kind, and
// keeps only the members of kind "method". Exactly 42 must be listed, and a few are looked up by
// name with their leading dot.
TEST_F(ServiceTest, OutsideClientSeesTheFortyTwoMethods) {
  Child service = StartService();
  const CommandResult result = Busctl({"introspect", kName, kPath, kInterface});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  std::vector<std::string> methods;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type;
    fields >> name >> type;
    if (type == "method") methods.push_back(name);
  }
  EXPECT_EQ(methods.size(), 42u) << result.out;
  for (const char* m : {".Register", ".GetServiceStatus3", ".GetJsonInformation", ".ShowHistogramm",
                        ".FreezeSnapshotExt", ".GetSerialNumberString"}) {
    EXPECT_NE(std::find(methods.begin(), methods.end(), m), methods.end()) << m;
  }
}

// Replies with outputs carry the signature, reply code, count of written outputs and then the
// outputs. Methods without outputs answer with a single int.
TEST_F(ServiceTest, BusctlCallsAnswerInTheReplyConvention) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"call", kName, kPath, kInterface};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult r = Busctl(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(call({"GetServiceKind"}), "iui 0 1 0\n");  // written, 0: a plain process
  // These four calls pin which brightness values the service answers with 1 and which with 0.
  // Changing the accepted values changes these expectations.
  EXPECT_EQ(call({"SetBrightness", "i", "--", "28"}), "i 1\n");
  EXPECT_EQ(call({"SetBrightness", "i", "--", "-1"}), "i 1\n");
  EXPECT_EQ(call({"SetBrightness", "i", "--", "65535"}), "i 0\n");
  EXPECT_EQ(call({"SetBrightness", "i", "--", "13"}), "i 0\n");
  // With argument 1, GetServiceStatus3 returns reply code 0, zero written outputs and zero for
  // every value.
  EXPECT_EQ(call({"GetServiceStatus3", "i", "1"}), "iuiiiiiidd 0 0 0 0 0 0 0 0 0 0\n");
}

// After StopDriver the client call still returns S_OK but writes none of the six outputs, so the
// values 11 to 16 survive. The raw reply shows zero written outputs and zeros.
TEST_F(ServiceTest, StoppedDriverLeavesStatusOutputsUntouched) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  VidoraClient client(BusChoice::kSession);
  const auto start = Clock::now();
  ASSERT_EQ(client.StopDriver(), service::S_OK);
  // Stopping the driver must finish in under 3 s.
  EXPECT_LT(Clock::now() - start, 3s);
  std::int32_t n = 11, connection = 12, arm = 13, stream = 14, frames = 15, bad = 16;
  EXPECT_EQ(client.GetServiceStatus(&n, &connection, &arm, &stream, &frames, &bad), service::S_OK);
  EXPECT_EQ(std::vector<std::int32_t>({n, connection, arm, stream, frames, bad}),
            std::vector<std::int32_t>({11, 12, 13, 14, 15, 16}));
  const CommandResult raw = Busctl({"call", kName, kPath, kInterface, "GetServiceStatus"});
  EXPECT_EQ(raw.out, "iuiiiiii 0 0 0 0 0 0 0 0\n");
  // The driver is started again and must report running within 5 s.
  ASSERT_EQ(client.StartDriver(), service::S_OK);
  EXPECT_TRUE(WaitForDriver(true, 5s));
}

#ifdef VIDORA_WITH_DRIVER
// Plugs in the simulated camera and polls the connection output every 100 ms for up to 10 s until
// it reads 3.
TEST_F(ServiceTest, PluggedSimulatedCameraReportsConnected) {
  Child service = StartService();
  const fs::path sim = BinaryDir() / "vidora-sim";
  ASSERT_TRUE(fs::exists(sim));
  const CommandResult plug = RunCommand({sim.string(), "plug"}, ServiceEnv(), dir_);
  ASSERT_EQ(plug.exitCode, 0) << plug.err;
  VidoraClient client(BusChoice::kSession);
  std::int32_t connection = -99;
  const auto end = Clock::now() + 10s;
  while (connection != 3 && Clock::now() < end) {
    client.GetServiceStatus(nullptr, &connection, nullptr, nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(connection, 3);
}

// Opening the arm starts the stream; the running preview grab then applies the laser wish
// and is what notices an unplug while streaming.
TEST_F(ServiceTest, StreamFollowsTheArmAndEndsWhenTheCameraIsUnplugged) {
  Child service = StartService();
  const std::string sim = (BinaryDir() / "vidora-sim").string();
  // Puts the simulator path in front of the arguments, records a test failure on a non-zero exit
  // and returns standard output, which the laser check parses as JSON.
  auto runSim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), sim);
    const CommandResult r = RunCommand(args, ServiceEnv(), dir_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  // Reads signature, reply code, written count and value from a one-output busctl reply. It
  // returns -99 unless the call succeeded, the code is 0 and exactly one output was written, so a
  // failure can never look like a status value.
  auto busctlInt = [&](const char* method) {
    const CommandResult r = Busctl({"call", kName, kPath, kInterface, method});
    std::istringstream fields(r.out);
    std::string signature;
    std::int32_t hr = -1, value = -99;
    std::uint32_t written = 0;
    fields >> signature >> hr >> written >> value;
    return (r.exitCode == 0 && hr == 0 && written == 1) ? value : -99;
  };
  // Polls every 100 ms until the condition holds or the timeout passes, then evaluates it once
  // more so a success right at the end still counts.
  auto waitFor = [](auto condition, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!condition() && Clock::now() < end) std::this_thread::sleep_for(100ms);
    return condition();
  };

  runSim({"plug"});
  runSim({"arm", "open"});
  VidoraClient client(BusChoice::kSession);
  // The client registers with its own process id and starts playback before the connection and
  // stream are awaited.
  ASSERT_EQ(client.Register(static_cast<std::int32_t>(::getpid())), service::S_OK);
  ASSERT_EQ(client.Play(), service::S_OK);
  ASSERT_TRUE(waitFor([&] { return busctlInt("GetConnectionStatus") == 3; }, 10s));
  ASSERT_TRUE(waitFor([&] { return busctlInt("GetLiveStreamStatus") == 1; }, 10s));

  ASSERT_EQ(client.LaserSwitch(1), service::S_OK);
  // Parses the simulator status without throwing. A malformed reply counts as the laser not being
  // on yet.
  const bool laserOn = waitFor(
      [&] {
        auto status = nlohmann::json::parse(runSim({"status"}), nullptr, false);
        return !status.is_discarded() && status["device"].value("laser", false);
      },
      20s);
  EXPECT_TRUE(laserOn) << "the laser wish reaches the device with the next grab";
  std::int32_t frames = -1, bad = -1;
  // At least two frames must be counted while streaming, and none of them bad.
  EXPECT_TRUE(waitFor(
      [&] {
        client.GetServiceStatus(nullptr, nullptr, nullptr, nullptr, &frames, &bad);
        return frames >= 2;
      },
      10s));
  EXPECT_EQ(bad, 0);

  // Closing the arm must end the stream within 5 s, and opening it again must restart the stream.
  runSim({"arm", "closed"});
  EXPECT_TRUE(waitFor([&] { return busctlInt("GetLiveStreamStatus") == 0; }, 5s));
  runSim({"arm", "open"});
  ASSERT_TRUE(waitFor([&] { return busctlInt("GetLiveStreamStatus") == 1; }, 5s));

  // After the unplug, both the bus reply and the client library must report connection 0, and the
  // stream must already be off.
  runSim({"unplug"});
  EXPECT_TRUE(waitFor([&] { return busctlInt("GetConnectionStatus") == 0; }, 10s));
  EXPECT_EQ(busctlInt("GetLiveStreamStatus"), 0);
  std::int32_t connection = -99;
  EXPECT_EQ(client.GetConnectionStatus(&connection), service::S_OK);
  EXPECT_EQ(connection, 0);
}
#else
// Without the driver build the test still exists but is reported as skipped.
TEST_F(ServiceTest, PluggedSimulatedCameraReportsConnected) {
  GTEST_SKIP() << "built without the camera driver core";
}
#endif

// Two Register calls from one connection count as one client. A second process that registers
// raises the count to 2. Killing it with SIGKILL, so it never unregisters, must bring the count
// back to 1 within 5 s.
TEST_F(ServiceTest, ClientRegistryFollowsConnections) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  VidoraClient client(BusChoice::kSession);
  ASSERT_EQ(ClientCount(client), 0);
  client.Register(1);
  client.Register(1);
  EXPECT_EQ(ClientCount(client), 1);  // one instance per connection, counted once

  // Another process registers, then dies without Unregister.
  Child other = Spawn({(BinaryDir() / "vidoractl").string(), "--session", "register", "watch"},
                      ServiceEnv(), dir_);
  // Waits until the spawned tool's registration shows in the count. Its standard error is printed
  // if it never does.
  auto end = Clock::now() + 5s;
  while (ClientCount(client) != 2 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ClientCount(client), 2) << other.Err();
  other.Signal(SIGKILL);
  other.WaitFor(5s);
  end = Clock::now() + 5s;
  while (ClientCount(client) != 1 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ClientCount(client), 1);

  // Unregister must drop the count to 0 at once, without polling.
  client.Unregister(1);
  EXPECT_EQ(ClientCount(client), 0);
}

TEST_F(ServiceTest, ServiceTraceFollowsTheUserFlag) {
  // The trace is written only into an existing trace folder and only while the flag reads "1".
  const auto traceDir = root_ / "var/tmp/orvanta";
  std::filesystem::create_directories(traceDir);
  // The flag is stored in the current user's registry hive before the service starts.
  ASSERT_EQ(
      platform::RegistrySetString({platform::Hive::kCurrentUser, "", "Software\\Orvanta\\vidora6"},
                                  "ServiceLog", "1"),
      platform::kRegSuccess);
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  {
    VidoraClient client(BusChoice::kSession);
    client.Register(1);
    // The client is scoped, so its connection closes after StopService. The service must then exit
    // within 10 s before the log is read.
    client.StopService();
  }
  ASSERT_TRUE(service.WaitFor(10s));
  // The log must contain the Register call with its argument 1.
  std::ifstream in(traceDir / "ov_vidora_service.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(": CVidoraServer::Register 1"), std::string::npos) << text;
}

// One client stalls the service for 3 s through a test hook while a second client makes 20 status
// calls. The slowest of those calls must return in under 250 ms, which shows that calls from
// different clients are not handled one after another.
TEST_F(ServiceTest, LongCallDoesNotDelayAnotherClient) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  auto slow = std::async(std::launch::async, [] {
    VidoraClient stalled(BusChoice::kSession);
    const auto start = Clock::now();
    const auto hr = stalled.CallTestHook("Stall", 3000);
    return std::make_pair(hr, Clock::now() - start);
  });
  // The 300 ms pause lets the stall begin before the timed calls.
  std::this_thread::sleep_for(300ms);  // the stall is under way
  VidoraClient client(BusChoice::kSession);
  std::int32_t n = -1;
  // This first call is kept out of the timing so that connection setup is not counted as delay.
  client.GetServiceStatus(&n, nullptr, nullptr, nullptr, nullptr, nullptr);  // connect once
  Clock::duration worst{};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(client.GetServiceStatus(&n, nullptr, nullptr, nullptr, nullptr, nullptr),
              service::S_OK);
    worst = std::max(worst, Clock::now() - start);
  }
  const auto [hr, took] = slow.get();
  EXPECT_EQ(hr, service::S_OK);
  // A stall shorter than about 2.9 s would have ended before the timed calls, and the timing would
  // prove nothing.
  EXPECT_GE(took, 2900ms);  // the slow call really overlapped ours
  // A few milliseconds on an idle machine; generous for sanitizers and a busy CI.
  EXPECT_LT(worst, 250ms);
}

// Each case names a way to stop the service. stop acts either on the running child or through a
// client of its own.
struct StopCase {
  const char* name;
  void (*stop)(Child& service);
};

class StopTest : public ServiceTest, public ::testing::WithParamInterface<StopCase> {};

// Every stop path must end the process with exit code 0 within 8.5 s, after it printed its start
// message. When built with configuration support, the stop must also leave the configuration file
// behind.
TEST_P(StopTest, EndsWithinEightSeconds) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  const auto start = Clock::now();
  GetParam().stop(service);
  const auto code = service.WaitFor(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0) << service.Err();
  EXPECT_LT(Clock::now() - start, 8500ms);
  EXPECT_NE(service.Out().find("Dienst gestartet"), std::string::npos);
#ifdef VIDORA_WITH_CONFIGURATION
  EXPECT_TRUE(fs::exists(root_ / "var/lib/orvanta/VidoraService/ServiceConfiguration.txt"));
#endif
}

// The last lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Paths, StopTest,
    ::testing::Values(
        StopCase{"StopService", [](Child&) { VidoraClient(BusChoice::kSession).StopService(); }},
        StopCase{"Sigterm", [](Child& s) { s.Signal(SIGTERM); }},
        StopCase{"Sigint", [](Child& s) { s.Signal(SIGINT); }},
        StopCase{"EndOfSession",
                 [](Child&) { VidoraClient(BusChoice::kSession).CallTestHook("EndSession"); }},
        StopCase{"WhileSuspended",
                 [](Child&) {
                   // Suspends first and then stops, so stopping has to work while the driver is
                   // suspended.
                   VidoraClient client(BusChoice::kSession);
                   client.CallTestHook("Suspend");
                   client.StopService();
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The Suspend hook must return within 2.5 s. While suspended, a status call writes no count, so
// -99 survives. Resume must bring the driver back within 5 s.
TEST_F(ServiceTest, SuspendStopsAndResumeRestartsTheDriver) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  VidoraClient client(BusChoice::kSession);
  const auto start = Clock::now();
  ASSERT_EQ(client.CallTestHook("Suspend"), service::S_OK) << client.LastError();
  EXPECT_LT(Clock::now() - start, 2500ms);  // the handler waits at most 1.5 s
  std::int32_t n = -99;
  client.GetServiceStatus(&n, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(n, -99) << "the driver still answers while suspended";
  ASSERT_EQ(client.CallTestHook("Resume"), service::S_OK);
  EXPECT_TRUE(WaitForDriver(true, 5s));
}

// A second service process started while one is running must print the refusal on standard error
// and exit 0, and the first process must keep running.
TEST_F(ServiceTest, SecondInstanceRefusesAndExitsZero) {
  Child service = StartService();
  const CommandResult second =
      RunCommand({(BinaryDir() / "ov_vidora_service").string()}, ServiceEnv(), dir_, 10s);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_NE(second.err.find("The service is already running."), std::string::npos) << second.err;
  EXPECT_TRUE(service.Running());
}

// Lists every non-directory entry below root as a path relative to root. The list is sorted so
// results come out in a stable order.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the registration switches against the test root. /regserver writes the session service
// file. -SERVICE with a client group writes the systemd unit and its wants link, the bus policy,
// the system service file and the sysusers entry, and adds the service account to that group.
// -UnregServer removes all of it.
TEST_F(ServiceTest, RegistrationSwitchesCreateAndRemoveEverything) {
  const std::string exe = (BinaryDir() / "ov_vidora_service").string();
  const auto env = ServiceEnv();
  const CommandResult reg = RunCommand({exe, "/regserver"}, env, dir_);
  EXPECT_EQ(reg.exitCode, 0) << reg.err;
  EXPECT_EQ(reg.out,
            "ov_vidora_service started... \nRegServer: registration started... \n"
            "Registration successfull\n");
  EXPECT_TRUE(fs::exists(root_ / "usr/share/dbus-1/services/com.orvanta.VidoraService1.service"));

  const CommandResult svc = RunCommand({exe, "--client-group=lp", "-SERVICE"}, env, dir_);
  EXPECT_EQ(svc.exitCode, 0) << svc.err;
  EXPECT_NE(svc.out.find("Service: registration started... \n"), std::string::npos);
  for (const char* file : {"etc/systemd/system/ov_vidora_service.service",
                           "etc/systemd/system/multi-user.target.wants/ov_vidora_service.service",
                           "usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf",
                           "usr/share/dbus-1/system-services/com.orvanta.VidoraService1.service",
                           "usr/lib/sysusers.d/ov_vidora_service.conf"}) {
    EXPECT_TRUE(fs::exists(root_ / file)) << file;
  }
  // The service's own account, in the client group.
  std::ifstream passwd(root_ / "etc/passwd");
  const std::string users((std::istreambuf_iterator<char>(passwd)), {});
  EXPECT_NE(users.find("ov_vidora:"), std::string::npos) << users;
  std::ifstream group(root_ / "etc/group");
  const std::string groups((std::istreambuf_iterator<char>(group)), {});
  // Prefixing a newline lets the search find an lp entry on the first line as well as on later
  // ones.
  EXPECT_NE(("\n" + groups).find("\nlp:"), std::string::npos) << groups;
  // The group line must end with the service account as its member.
  EXPECT_NE(groups.find(":ov_vidora\n"), std::string::npos) << groups;
  // The class registry entry must hold the executable's path as its default value.
  EXPECT_EQ(
      platform::RegistryGetString({platform::Hive::kClassesRoot, "",
                                   "CLSID\\{C3B7D2A1-6E58-4F09-9D34-1A8E5C7B0D62}\\LocalServer32"},
                                  ""),
      exe);

  const CommandResult unreg = RunCommand({exe, "-UnregServer"}, env, dir_);
  EXPECT_EQ(unreg.exitCode, 0) << unreg.err;
  EXPECT_NE(unreg.out.find("UnregServer: process started... \n"), std::string::npos);
  // Only the registry store is left, holding nothing but the application's AppID key,
  // and the service's account (system accounts are never removed: files may be theirs).
  for (const auto& file : FilesBelow(root_)) {
    // Files directly under etc/, such as passwd and group, are skipped because the account stays.
    // Every other file's path must begin with the registry database path.
    if (file.rfind("etc/", 0) == 0 && file.find('/', 4) == std::string::npos) continue;
    EXPECT_EQ(file.rfind("var/lib/orvanta/registry.sqlite3", 0), 0u) << file;
  }
  std::unique_ptr<platform::RegistryKey> hkcr;
  ASSERT_EQ(platform::RegistryKey::Open({platform::Hive::kClassesRoot, "", ""}, hkcr), 0);
  // The classes root must hold only the AppID key, and that key exactly one application id.
  EXPECT_EQ(hkcr->SubkeyNames(), std::vector<std::string>{"AppID"});
  std::unique_ptr<platform::RegistryKey> appIds;
  ASSERT_EQ(platform::RegistryKey::Open({platform::Hive::kClassesRoot, "", "AppID"}, appIds), 0);
  EXPECT_EQ(appIds->SubkeyNames(),
            std::vector<std::string>{"{5A1C0E37-2D94-4B6F-A8E1-73C90D2B6F15}"});
}

// A group name containing quote, slash and angle bracket characters must make the switch fail
// without a policy file being written.
TEST_F(ServiceTest, BadClientGroupIsRefused) {
  const std::string exe = (BinaryDir() / "ov_vidora_service").string();
  const CommandResult svc =
      RunCommand({exe, "--client-group=x\"/><allow_own", "-Service"}, ServiceEnv(), dir_);
  EXPECT_NE(svc.exitCode, 0);
  EXPECT_FALSE(fs::exists(root_ / "usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf"));
}

// Starts the service with NOTIFY_SOCKET pointing at a test socket, as systemd would. It must send
// READY=1 and its status text, report kind 1, send STOPPING=1 on SIGTERM and exit 0.
TEST_F(ServiceTest, UnderSystemdItNotifiesReadyAndStopping) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  Child service = StartService({{"NOTIFY_SOCKET", (dir_ / "notify").string()}});
  EXPECT_NE(notify.WaitFor("READY=1", 5s).find("READY=1"), std::string::npos);
  EXPECT_NE(notify.WaitFor("STATUS=Dienst gestartet", 1s).find("STATUS=Dienst gestartet"),
            std::string::npos);
  std::int32_t kind = -1;
  VidoraClient client(BusChoice::kSession);
  ASSERT_EQ(client.GetServiceKind(&kind), service::S_OK);
  // With the notify socket set, the kind is 1, whereas the plain process in the reply convention
  // test reports 0.
  EXPECT_EQ(kind, 1);
  service.Signal(SIGTERM);
  EXPECT_NE(notify.WaitFor("STOPPING=1", 5s).find("STOPPING=1"), std::string::npos);
  const auto code = service.WaitFor(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Events went to the system log, not to standard output.
  EXPECT_EQ(service.Out().find("Dienst gestartet"), std::string::npos);
}

// Without a service, the control tool exits 3 with a not-running message, unparsable input exits 2
// and --help exits 0. With the service running, status succeeds, brightness 28 exits 1 and a chain
// of switches exits 0.
TEST_F(ServiceTest, VidoractlReportsAnAbsentServiceAndBadInput) {
  const std::string ctl = (BinaryDir() / "vidoractl").string();
  const CommandResult absent = RunCommand({ctl, "status"}, ServiceEnv(), dir_);
  EXPECT_EQ(absent.exitCode, 3);
  EXPECT_NE(absent.err.find("the service is not running"), std::string::npos) << absent.err;
  EXPECT_EQ(RunCommand({ctl, "brightness", "bright"}, ServiceEnv(), dir_).exitCode, 2);
  EXPECT_EQ(RunCommand({ctl, "--help"}, ServiceEnv(), dir_).exitCode, 0);

  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  const CommandResult status = RunCommand({ctl, "status"}, ServiceEnv(), dir_);
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("driver:        running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("connection:    0"), std::string::npos) << status.out;
  // Exit code 1 here matches the service answering 1 for brightness 28 in the reply convention
  // test.
  EXPECT_EQ(RunCommand({ctl, "brightness", "28"}, ServiceEnv(), dir_).exitCode, 1);
  EXPECT_EQ(
      RunCommand({ctl, "brightness", "auto", "led", "on", "laser", "retrigger"}, ServiceEnv(), dir_)
          .exitCode,
      0);
  EXPECT_EQ(RunCommand({ctl, "stop-service"}, ServiceEnv(), dir_).exitCode, 0);
  EXPECT_TRUE(service.WaitFor(10s).has_value());
}

// Users and a group that exist only for this test.
class TestAccounts {
 public:
  // Creates a group, a member in it and an outsider, both users with primary group nogroup and no
  // home directory. ok_ is true only if all three commands succeed. Because of &&, later commands
  // are skipped once one fails.
  explicit TestAccounts(const std::string& tag)
      : group_("vidg" + tag), member_("vidm" + tag), outsider_("vido" + tag) {
    ok_ = System("groupadd " + group_) &&
          System("useradd -M -N -g nogroup -G " + group_ + " " + member_) &&
          System("useradd -M -N -g nogroup " + outsider_);
  }
  // Deletes all three regardless of ok_, so a partial setup is removed too. Failures are ignored.
  ~TestAccounts() {
    System("userdel " + member_);
    System("userdel " + outsider_);
    System("groupdel " + group_);
  }
  bool ok() const { return ok_; }
  const std::string& group() const { return group_; }
  const std::string& member() const { return member_; }
  const std::string& outsider() const { return outsider_; }

 private:
  // Runs the command through the shell with all output discarded and reports success on exit
  // status 0.
  static bool System(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string group_, member_, outsider_;
  bool ok_ = false;
};

// Needs root. Installs the system policy with a test group, starts a private system bus using that
// policy and runs the service on it. One method is then called as root, as a group member and as
// an outsider, and only the outsider must be refused.
TEST_F(ServiceTest, SystemBusPolicyAdmitsRootAndTheClientGroupOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create test users and groups";
  // Deriving the tag from the process id keeps account names apart between concurrent runs.
  TestAccounts accounts(std::to_string(getpid() % 100000));
  ASSERT_TRUE(accounts.ok()) << "groupadd/useradd failed";

  const std::string exe = (BinaryDir() / "ov_vidora_service").string();
  auto env = ServiceEnv();
  ASSERT_EQ(RunCommand({exe, "--client-group=" + accounts.group(), "-Service"}, env, dir_).exitCode,
            0);
  const fs::path busDir = dir_ / "system";
  fs::create_directories(busDir);
  PrivateBus systemBus(busDir, root_ / "usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf");
  ASSERT_TRUE(systemBus.Started());

  env["VIDORA_BUS"] = "system";
  env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus.Address();
  Child service = Spawn({exe}, env, dir_);
  // setpriv runs busctl as the given user with group nogroup plus that user's supplementary
  // groups, so only membership in the test group decides access.
  auto callAs = [&](const std::string& user) {
    return RunCommand(
        {"setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups", "busctl",
         "--address=" + systemBus.Address(), "call", kName, kPath, kInterface, "GetServiceKind"},
        {}, dir_);
  };
  CommandResult asRoot;
  // Retries every 100 ms for up to about 10 s, because the service needs time to claim its name on
  // the new bus.
  for (int i = 0; i < 100; ++i) {
    asRoot = RunCommand({"busctl", "--address=" + systemBus.Address(), "call", kName, kPath,
                         kInterface, "GetServiceKind"},
                        {}, dir_);
    if (asRoot.exitCode == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(asRoot.out, "iui 0 1 0\n") << asRoot.err << service.Err();
  const CommandResult member = callAs(accounts.member());
  EXPECT_EQ(member.exitCode, 0) << member.err;
  EXPECT_EQ(member.out, "iui 0 1 0\n");
  const CommandResult outsider = callAs(accounts.outsider());
  EXPECT_NE(outsider.exitCode, 0);
  // Matches "ccess denied" so the first word is found whatever the case of its first letter.
  EXPECT_NE(outsider.err.find("ccess denied"), std::string::npos) << outsider.err;
  service.Signal(SIGTERM);
  EXPECT_TRUE(service.WaitFor(10s).has_value());
}

}  // namespace
}  // namespace e2e
