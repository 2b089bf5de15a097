// Entry of ov_vidora_service: registration switches, single-instance check, the service.
#include <cstdio>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "service/CServiceModule.h"
#include "service/InstanceLock.h"
#include "service/command_line.h"
#include "service/driver_backend.h"
#include "service/message_box.h"
#include "service/registration.h"

namespace {

int Register(service::CommandSwitch which, const std::vector<std::string>& args) {
  service::RegistrationOptions options;
  options.executable = platform::ExecutableDir() / "ov_vidora_service";
  if (auto group = service::ClientGroupOption(args)) {
    if (!service::IsValidGroupName(*group)) {
      service::MessageBox("invalid client group name: " + *group);
      return 2;
    }
    options.clientGroup = *group;
  }
  if (which == service::CommandSwitch::kUnregServer) {
    std::printf("UnregServer: process started... \n");
    std::fflush(stdout);
    return service::UnregisterServer();
  }
  const bool asService = which == service::CommandSwitch::kService;
  std::printf(asService ? "Service: registration started... \n"
                        : "RegServer: registration started... \n");
  std::fflush(stdout);
  return service::RegisterServer(asService, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal thread takes SIGINT/SIGTERM.
  service::CServiceModule::BlockStopSignals();
  // A snapshot's pictures and maps (tens of megabytes each) get pages of their own and give
  // them back when freed. Left to glibc, the threshold grows with every such buffer freed, the
  // next ones come from the heap, and their pages stay resident on top of the following
  // snapshot's (about 70 MB more at the peak). Preview buffers stay below it.
  ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);

  std::printf("ov_vidora_service started... \n");
  std::fflush(stdout);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const service::CommandSwitch which = service::SwitchOfArguments(args);
  if (which != service::CommandSwitch::kNone) return Register(which, args);
  if (service::ClientGroupOption(args)) {
    // Starting the service instead would ignore what the caller asked for.
    service::MessageBox(
        "--client-group=NAME belongs to a registration: give -Service or "
        "-RegServer with it (the switch must be the last word besides options)");
    return 2;
  }

  // What the service creates is its own and its clients' group's, never the world's.
  umask(027);

  const service::InstanceLock instance;
  if (instance.GetState() == service::InstanceLock::State::kOtherInstance) {
    service::MessageBox("The service is already running.", false);
    return 0;
  }
  if (instance.GetState() != service::InstanceLock::State::kHeld) {
    service::MessageBox("cannot take the single-instance lock: " + instance.Error());
    return 1;
  }

  const service::HostOptions options = service::HostOptionsFromEnvironment();
  auto driver = service::CreateDriver();
  int exitCode = 0;
  {
    service::CServiceModule module(*driver, options);
    exitCode = module.Run();
    if (options.serviceMode) module.LogEvent("Dienst angehalten");
  }
  return exitCode;
}
