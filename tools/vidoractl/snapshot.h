// `vidoractl snapshot`: takes a snapshot through the service, reads the delivered picture from
// shared memory and writes it to a file.
#pragma once

#include <functional>

#include "service/hresult.h"
#include "snapshot_options.h"

namespace service {
class VidoraClient;
}  // namespace service

namespace vidoractl {

// Turns a failed call into an exit code, with a message (vidoractl's common reporting).
using CallCheck = std::function<int(const char* what, service::HRESULT hr)>;

// Runs the snapshot; returns vidoractl's exit code (0 done, 1 failed, 3 service unreachable).
int TakeSnapshot(service::VidoraClient& client, const SnapshotOptions& options,
                 const CallCheck& check);

}  // namespace vidoractl
