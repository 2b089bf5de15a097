// Writing the eSCL capability and status documents.
#include "web/escl_documents.h"

#include <sstream>

namespace web {

namespace {

// Builds the two XML documents an eSCL client reads: the scanner's capabilities, from its identity
// and platen size, and its current status with one entry per job. Both are written into a string
// stream as literal markup, with the shared namespace declarations on the root element. Every text
// value taken from outside passes through XmlEscape, while names from the job-state switches and
// numbers are written as they are. StateName and StateReason turn a job state into the pwg state
// and reason words that the status lists.
constexpr const char* kNamespaces = R"( xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03")"
                                    R"( xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm")";

// Each listed state maps to its own name; a value outside the listed enumerators falls past the
// switch and is reported as Aborted.
const char* StateName(JobState state) {
  switch (state) {
    case JobState::kPending:
      return "Pending";
    case JobState::kProcessing:
      return "Processing";
    case JobState::kCompleted:
      return "Completed";
    case JobState::kAborted:
      return "Aborted";
    case JobState::kCanceled:
      return "Canceled";
  }
  return "Aborted";
}

// Pending and Processing share one reason because both mean the job is still under way; an
// unlisted value falls back to AbortedBySystem, which matches StateName's fallback.
const char* StateReason(JobState state) {
  switch (state) {
    case JobState::kPending:
    case JobState::kProcessing:
      return "JobScanning";
    case JobState::kCompleted:
      return "JobCompletedSuccessfully";
    case JobState::kAborted:
      return "AbortedBySystem";
    case JobState::kCanceled:
      return "JobCanceledByUser";
  }
  return "AbortedBySystem";
}

}  // namespace

// Replaces the five characters with special meaning in XML text and attributes by their entities
// and drops control bytes other than tab, so "A&B\n" becomes "A&amp;B". Bytes at or above 0x80
// pass unchanged, so UTF-8 text survives; the reserve only covers the unescaped length, so
// entities grow the string past it.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters have no place in these documents.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// The colour modes, formats and resolutions listed here are the same ones ParseScanSettings
// accepts, so changing one list without the other lets clients ask for settings that are then
// refused as conflicts. MaxWidth and MaxHeight come straight from the platen size.
std::string CapabilitiesXml(const ScannerIdentity& identity, const PlatenSize& platen) {
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?>)"
    << "\n<scan:ScannerCapabilities" << kNamespaces << ">\n"
    << "  <pwg:Version>2.63</pwg:Version>\n"
    << "  <pwg:MakeAndModel>" << XmlEscape(identity.makeAndModel) << "</pwg:MakeAndModel>\n"
    << "  <pwg:SerialNumber>" << XmlEscape(identity.serial) << "</pwg:SerialNumber>\n"
    << "  <scan:UUID>" << XmlEscape(identity.uuid) << "</scan:UUID>\n";
  // AdminURI is optional, so it is left out entirely when empty instead of being written as an
  // empty element.
  if (!identity.adminUri.empty()) {
    x << "  <scan:AdminURI>" << XmlEscape(identity.adminUri) << "</scan:AdminURI>\n";
  }
  x << "  <scan:Platen>\n    <scan:PlatenInputCaps>\n"
    << "      <scan:MinWidth>16</scan:MinWidth>\n"
    << "      <scan:MaxWidth>" << platen.width << "</scan:MaxWidth>\n"
    << "      <scan:MinHeight>16</scan:MinHeight>\n"
    << "      <scan:MaxHeight>" << platen.height << "</scan:MaxHeight>\n"
    << "      <scan:MaxScanRegions>1</scan:MaxScanRegions>\n"
    << "      <scan:SettingProfiles>\n        <scan:SettingProfile>\n"
    << "          <scan:ColorModes>\n"
    << "            <scan:ColorMode>RGB24</scan:ColorMode>\n"
    << "            <scan:ColorMode>Grayscale8</scan:ColorMode>\n"
    << "            <scan:ColorMode>BlackAndWhite1</scan:ColorMode>\n"
    << "          </scan:ColorModes>\n"
    << "          <scan:DocumentFormats>\n";
  // Each format is written both as the plain pwg element and as the extended element, so clients
  // that read either one see all three.
  for (DocumentFormat f : {DocumentFormat::kJpeg, DocumentFormat::kPng, DocumentFormat::kPdf}) {
    x << "            <pwg:DocumentFormat>" << MimeType(f) << "</pwg:DocumentFormat>\n"
      << "            <scan:DocumentFormatExt>" << MimeType(f) << "</scan:DocumentFormatExt>\n";
  }
  x << "          </scan:DocumentFormats>\n"
    << "          <scan:SupportedResolutions>\n            <scan:DiscreteResolutions>\n";
  // Only square resolutions are listed, because the settings parser refuses different X and Y
  // values.
  for (int dpi : {100, 200, 300, 400}) {
    x << "              <scan:DiscreteResolution><scan:XResolution>" << dpi
      << "</scan:XResolution><scan:YResolution>" << dpi
      << "</scan:YResolution></scan:DiscreteResolution>\n";
  }
  x << "            </scan:DiscreteResolutions>\n          </scan:SupportedResolutions>\n"
    << "          <scan:ColorSpaces><scan:ColorSpace>sRGB</scan:ColorSpace></scan:ColorSpaces>\n"
    << "        </scan:SettingProfile>\n      </scan:SettingProfiles>\n"
    << "      <scan:SupportedIntents>\n"
    << "        <scan:Intent>Document</scan:Intent>\n"
    << "        <scan:Intent>TextAndGraphic</scan:Intent>\n"
    << "        <scan:Intent>Photo</scan:Intent>\n"
    << "        <scan:Intent>Preview</scan:Intent>\n"
    << "      </scan:SupportedIntents>\n"
    << "      <scan:MaxOpticalXResolution>400</scan:MaxOpticalXResolution>\n"
    << "      <scan:MaxOpticalYResolution>400</scan:MaxOpticalYResolution>\n"
    << "    </scan:PlatenInputCaps>\n  </scan:Platen>\n"
    << "</scan:ScannerCapabilities>\n";
  return x.str();
}

// Not ready gives Stopped whatever busy says; otherwise busy gives Processing and idle gives Idle.
// An empty job list leaves out the Jobs element, and each job's id serves as both the tail of its
// URI and its UUID. Age writes the duration's raw tick count, so its unit is the period of
// JobInfo::age.
std::string StatusXml(bool ready, bool busy, const std::vector<JobInfo>& jobs) {
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?>)"
    << "\n<scan:ScannerStatus" << kNamespaces << ">\n"
    << "  <pwg:Version>2.63</pwg:Version>\n"
    << "  <pwg:State>" << (!ready ? "Stopped" : (busy ? "Processing" : "Idle")) << "</pwg:State>\n";
  if (!jobs.empty()) {
    x << "  <scan:Jobs>\n";
    for (const JobInfo& job : jobs) {
      x << "    <scan:JobInfo>\n"
        << "      <pwg:JobUri>/eSCL/ScanJobs/" << XmlEscape(job.id) << "</pwg:JobUri>\n"
        << "      <pwg:JobUuid>" << XmlEscape(job.id) << "</pwg:JobUuid>\n"
        << "      <scan:Age>" << job.age.count() << "</scan:Age>\n"
        << "      <pwg:ImagesCompleted>" << job.imagesCompleted << "</pwg:ImagesCompleted>\n"
        << "      <pwg:ImagesToTransfer>" << job.imagesToTransfer << "</pwg:ImagesToTransfer>\n"
        << "      <pwg:JobState>" << StateName(job.state) << "</pwg:JobState>\n"
        << "      <pwg:JobStateReasons><pwg:JobStateReason>" << StateReason(job.state)
        << "</pwg:JobStateReason></pwg:JobStateReasons>\n"
        << "    </scan:JobInfo>\n";
    }
    x << "  </scan:Jobs>\n";
  }
  x << "</scan:ScannerStatus>\n";
  return x.str();
}

}  // namespace web
