// The multi-document detection that the driver's detection thread runs on each hand-over.
#pragma once

#include "analysis/VidoraMultiDetection.h"
#include "camera/multi_detect_handoff.h"
#include "core/DriverContext.h"
#include "diagnostics/driver_log.h"

namespace driver {

// The preview's stored parameters, as the detector takes them.
void ConfigureMultiDetection(analysis::VidoraMultiDetection& detector,
                             const camera::MultiDetectParameters& parameters);

// Runs one pass on the real camera's handed-over picture and leaves the results (and the
// thinned debug shapes) in its hand-off. Never throws: a failed pass keeps the previous result.
// Detection thread only.
void RunMultiDetectionPass(core::DriverContext& s, analysis::VidoraMultiDetection& detector,
                           const diag::LogFile* log);

}  // namespace driver
