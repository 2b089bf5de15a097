// The driver's life: the manager thread, driver globals, start and stop of the worker
// threads, the camera poll, all on one driver context.
//
// Thread contexts: ManagerThread is started once per context by the service host; StartDriver
// and StopDriver run on the manager thread only; the worker bodies each run on their own
// thread. Client calls use the context's fields, DriverAvailable() and a camera::CAskCam.
#pragma once

#include "core/DriverContext.h"

namespace driver {

using core::DriverContext;
using core::Worker;
using core::WorkerContext;

// Manager thread body: creates the globals, keeps the driver started while
// SuspendRequested is clear, stops it when it is set, ends on QuitRequested.
void ManagerThread(DriverContext& context);

void CreateDriverGlobals(DriverContext& context);
void DestroyDriverGlobals(DriverContext& context);

// Opens the driver log, creates both camera objects, starts the four workers.
bool StartDriver(DriverContext& context);
// Stops the workers (1 s limit; a late one is abandoned after its beep and log line),
// resets the device, destroys the camera objects, closes the log.
void StopDriver(DriverContext& context);

// One camera poll (controller thread only).
void PollCamera(const WorkerContext& worker);

// Worker bodies.
void ControllerThread(WorkerContext& worker);
void RefreshStatusThread(WorkerContext& worker);
void AcquireThread(WorkerContext& worker);
void MultiDetectThread(WorkerContext& worker);

// One cycle of the refresh thread: copies the camera's and the driver's current values into
// the live status record ServiceStatus (under StatusLock).
void RefreshServiceStatus(DriverContext& context);

}  // namespace driver
