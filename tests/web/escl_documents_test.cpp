// The capability and status documents read back with an XML parser, as a client reads them.
#include "web/escl_documents.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace web {
namespace {

// The texts of all nodes an XPath expression (prefixes scan: and pwg:) selects.
std::vector<std::string> Select(const std::string& xml, const char* path) {
  // The document and each libxml object are owned by unique_ptrs with their free functions, so
  // every early return releases them.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET),
      xmlFreeDoc);
  // A document that is not well-formed fails the calling test and yields an empty list.
  EXPECT_TRUE(doc) << "not well-formed:\n" << xml;
  if (!doc) return {};
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> context(
      xmlXPathNewContext(doc.get()), xmlXPathFreeContext);
  // The prefixes are bound to the eSCL and PWG namespace URIs, so expressions match by namespace,
  // whatever prefixes the document itself uses.
  xmlXPathRegisterNs(context.get(), BAD_CAST "scan",
                     BAD_CAST "http://schemas.hp.com/imaging/escl/2011/05/03");
  xmlXPathRegisterNs(context.get(), BAD_CAST "pwg",
                     BAD_CAST "http://www.pwg.org/schemas/2010/12/sm");
  std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObject*)> result(
      xmlXPathEvalExpression(BAD_CAST path, context.get()), xmlXPathFreeObject);
  std::vector<std::string> texts;
  // An expression selecting no nodes gives an empty list.
  if (!result || result->nodesetval == nullptr) return texts;
  for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
    // xmlNodeGetContent returns a fresh copy of the node's text, freed once copied into the
    // string.
    xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
    texts.emplace_back(reinterpret_cast<const char*>(text));
    xmlFree(text);
  }
  return texts;
}

TEST(EsclDocumentsTest, CapabilitiesOfferTheCamerasModesResolutionsFormatsAndArea) {
  // The make-and-model holds <, & and >, so it comes back intact only if the capabilities document
  // escapes them.
  ScannerIdentity identity{"Orvanta Vidora 7750 <&>", "SN1", "uuid-1", "http://h/"};
  const std::string xml = CapabilitiesXml(identity, {2720, 3840});
  EXPECT_EQ(Select(xml, "/scan:ScannerCapabilities/pwg:MakeAndModel"),
            std::vector<std::string>{"Orvanta Vidora 7750 <&>"});
  const char* caps = "/scan:ScannerCapabilities/scan:Platen/scan:PlatenInputCaps";
  EXPECT_EQ(Select(xml, (std::string(caps) + "/scan:MaxWidth").c_str()),
            std::vector<std::string>{"2720"});
  EXPECT_EQ(Select(xml, (std::string(caps) + "/scan:MaxHeight").c_str()),
            std::vector<std::string>{"3840"});
  // Vector comparison checks the order of the offered values as well as the values themselves.
  EXPECT_EQ(Select(xml, "//scan:ColorMode"),
            (std::vector<std::string>{"RGB24", "Grayscale8", "BlackAndWhite1"}));
  EXPECT_EQ(Select(xml, "//pwg:DocumentFormat"),
            (std::vector<std::string>{"image/jpeg", "image/png", "application/pdf"}));
  EXPECT_EQ(Select(xml, "//scan:DiscreteResolution/scan:XResolution"),
            (std::vector<std::string>{"100", "200", "300", "400"}));
}

TEST(EsclDocumentsTest, StatusTellsStateAndJobs) {
  // Stopped, Idle, then Processing for the three flag combinations shown; with jobs, their URIs
  // and states are listed in the order passed.
  EXPECT_EQ(Select(StatusXml(false, false, {}), "//pwg:State"),
            std::vector<std::string>{"Stopped"});
  EXPECT_EQ(Select(StatusXml(true, false, {}), "//pwg:State"), std::vector<std::string>{"Idle"});
  JobInfo done{"id-1", JobState::kCompleted, std::chrono::seconds(3), 1, 0};
  JobInfo running{"id-2", JobState::kProcessing, std::chrono::seconds(0), 0, 0};
  const std::string xml = StatusXml(true, true, {running, done});
  EXPECT_EQ(Select(xml, "//pwg:State"), std::vector<std::string>{"Processing"});
  EXPECT_EQ(Select(xml, "//pwg:JobUri"),
            (std::vector<std::string>{"/eSCL/ScanJobs/id-2", "/eSCL/ScanJobs/id-1"}));
  EXPECT_EQ(Select(xml, "//pwg:JobState"), (std::vector<std::string>{"Processing", "Completed"}));
}

}  // namespace
}  // namespace web
