// ScanSettings documents as clients send them, and the ones a client must not get away with.
#include "web/escl_settings.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// Every parse here uses this platen; the whole-area region 0,0 to 2719,3839 and the 409 for a
// region reaching 2000 + 800 depend on its size.
const PlatenSize kPlaten = PlatenFor(false);

// Wraps the given elements in a ScanSettings root declaring the scan and pwg namespaces and a
// version element, as clients send it.
std::string Settings(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"
                   xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.0</pwg:Version>)" +
         inner + "</scan:ScanSettings>";
}

// One ScanRegions element with a single region; units default to three-hundredths of an inch.
std::string Region(int x, int y, int w, int h,
                   const std::string& units = "escl:ThreeHundredthsOfInches") {
  return "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>" + units +
         "</pwg:ContentRegionUnits><pwg:XOffset>" + std::to_string(x) +
         "</pwg:XOffset><pwg:YOffset>" + std::to_string(y) + "</pwg:YOffset><pwg:Width>" +
         std::to_string(w) + "</pwg:Width><pwg:Height>" + std::to_string(h) +
         "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

// A refusal is recorded as a test failure with its status and message, and a default request is
// returned so the test goes on.
ScanRequest Accepted(const std::string& document) {
  auto parsed = ParseScanSettings(document, kPlaten);
  if (auto* error = std::get_if<SettingsError>(&parsed)) {
    ADD_FAILURE() << "refused (" << error->status << "): " << error->message;
    return {};
  }
  return std::get<ScanRequest>(parsed);
}

TEST(EsclSettingsTest, ClientDocumentsBecomeSnapshotRequests) {
  // As sane-airscan sends a whole-area colour scan: the whole area, uncut.
  ScanRequest whole = Accepted(
      Settings("<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
               "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
               "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>"
               "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>" +
               Region(0, 0, 2719, 3839)));
  // RGB24 gives colourMode 1; BlackAndWhite1 gives 3 and Grayscale8 gives 2 below.
  EXPECT_EQ(whole.colourMode, 1);
  EXPECT_EQ(whole.dpi, 300);
  EXPECT_EQ(whole.format, DocumentFormat::kPng);  // the extended element wins
  // A region covering the whole area neither cuts the picture nor turns on the auto crop.
  EXPECT_FALSE(whole.autoCrop);
  EXPECT_FALSE(whole.selection);

  // No region: cut to the detected document; absent values take their defaults.
  ScanRequest bare =
      Accepted(Settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"
                        "<scan:XResolution>200</scan:XResolution>"
                        "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"));
  EXPECT_EQ(bare.colourMode, 3);
  EXPECT_EQ(bare.dpi, 200);
  EXPECT_EQ(bare.format, DocumentFormat::kPdf);
  // With no region at all, autoCrop is set and no selection is made.
  EXPECT_TRUE(bare.autoCrop);
  EXPECT_FALSE(bare.selection);

  // A quarter of the area in the middle: thousandths of the preview, never narrower than asked.
  ScanRequest part = Accepted(
      Settings("<scan:ColorMode>Grayscale8</scan:ColorMode>" + Region(680, 960, 1360, 1920)));
  EXPECT_EQ(part.colourMode, 2);
  EXPECT_FALSE(part.autoCrop);
  ASSERT_TRUE(part.selection);
  // Offsets 680 and 960 with sizes 1360 and 1920 on a 2720 by 3840 area: 680/2720 = 0.25 and
  // 2040/2720 = 0.75, likewise 960/3840 and 2880/3840, giving 250 to 750 thousandths on both axes.
  EXPECT_EQ(*part.selection, (std::array<std::int32_t, 4>{250, 250, 750, 750}));

  // A 1 by 1 region is about 0.37 of a thousandth across, yet the selection's far edge must still
  // lie beyond its near edge.
  ScanRequest sliver = Accepted(Settings(Region(1001, 1001, 1, 1)));
  ASSERT_TRUE(sliver.selection);
  EXPECT_LT((*sliver.selection)[0], (*sliver.selection)[2]);
  EXPECT_LT((*sliver.selection)[1], (*sliver.selection)[3]);
}

TEST(EsclSettingsTest, RefusesWhatTheCameraCannotDoWith409AndBrokenDocumentsWith400) {
  struct Case {
    const char* what;
    std::string document;
    int status;
  };
  // Nested internal entities, each reference expanding to six copies of the one before, must be
  // refused rather than expanded.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
      R"(<scan:ScanSettings xmlns:scan="x"><scan:ColorMode>&b;</scan:ColorMode></scan:ScanSettings>)";
  // An entity naming a local file must be refused, not read into the colour mode.
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
      R"(<ScanSettings><ColorMode>&x;</ColorMode></ScanSettings>)";
  // Forty nested elements inserted before the closing root tag, deeper than the parser accepts.
  std::string deep = Settings("");
  for (int i = 0; i < 40; ++i) deep.insert(deep.rfind("</scan:ScanSettings>"), "<a>");
  for (int i = 0; i < 40; ++i) deep.insert(deep.rfind("</scan:ScanSettings>"), "</a>");
  // 400 marks a document that cannot be read as settings, including one padded past
  // kMaxSettingsBytes; 409 marks a readable one asking for something the camera does not offer.
  const Case cases[] = {
      {"empty", "", 400},
      {"not XML", "ColorMode=RGB24", 400},
      {"cut off", Settings("<scan:ColorMode>RGB24").substr(0, 200), 400},
      {"other root", "<scan:ScanJob xmlns:scan=\"x\"/>", 400},
      {"internal entities", laughs, 400},
      {"external entity", external, 400},
      {"nested too deep", deep, 400},
      {"too long", Settings(std::string(kMaxSettingsBytes, ' ')), 400},
      {"resolution not a number", Settings("<scan:XResolution>3e2</scan:XResolution>"), 400},
      {"unoffered resolution", Settings("<scan:XResolution>150</scan:XResolution>"), 409},
      {"unequal resolutions",
       Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>200</scan:YResolution>"),
       409},
      {"colour mode", Settings("<scan:ColorMode>RGB48</scan:ColorMode>"), 409},
      {"format", Settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"), 409},
      {"feeder", Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), 409},
      {"region beyond the area", Settings(Region(2000, 0, 800, 100)), 409},
      {"empty region", Settings(Region(10, 10, 0, 100)), 409},
      {"region units", Settings(Region(0, 0, 10, 10, "escl:Millimeters")), 409},
      {"two regions",
       Settings(
           "<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>10</pwg:Width><pwg:Height>10</pwg:Height>"
           "</pwg:ScanRegion><pwg:ScanRegion><pwg:Width>10</pwg:Width><pwg:Height>10</pwg:Height>"
           "</pwg:ScanRegion></pwg:ScanRegions>"),
       409},
  };
  // Each case must be refused with the expected status and a message that is not empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseScanSettings(c.document, kPlaten);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(parsed));
    const SettingsError& error = std::get<SettingsError>(parsed);
    EXPECT_EQ(error.status, c.status) << error.message;
    EXPECT_FALSE(error.message.empty());
  }
  // A width that is not a number makes the document broken, 400, unlike the regions above refused
  // with 409.
  auto bad =
      ParseScanSettings(Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>ten</pwg:Width>"
                                 "</pwg:ScanRegion></pwg:ScanRegions>"),
                        kPlaten);
  ASSERT_TRUE(std::holds_alternative<SettingsError>(bad));
  EXPECT_EQ(std::get<SettingsError>(bad).status, 400);
}

}  // namespace
}  // namespace web
