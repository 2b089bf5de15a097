// Imaging library of the document camera: images, region processing, histograms, brightness,
// document detection, binarization and document filters, as a C-style handle interface.
//
// Conventions shared by every operation:
//  - Every operation returns 0 on success and a negative OVGResult on failure; results come
//    through out-parameters, which are left untouched on failure.
//  - Objects are opaque 32-bit handles (never 0) written by a Create and released by the matching
//    Free. A handle of the wrong family is rejected with kOVGErrorHandle.
//  - Operations on different objects may run on different threads at the same time. Histogram,
//    detector and brightness-correction objects lock themselves; an image is a plain buffer whose
//    users coordinate among themselves.
//  - Coordinates are pixels, x to the right, y downwards, origin at the top-left pixel centre.
#pragma once

#include <cstdint>

extern "C" {

using OVGHandle = std::uint32_t;

enum OVGResult : int {
  kOVGOk = 0,
  kOVGErrorHandle = -1,    // unknown handle, or a handle of another family
  kOVGErrorArgument = -2,  // a null out-parameter or a value out of range
  kOVGErrorFormat = -3,    // an image of the wrong depth, layout or size for the operation
  kOVGErrorNoResult =
      -4,            // the query needs an earlier step (Build, Analyse, ...) that found nothing
  kOVGErrorIo = -5,  // a debug picture could not be written
  kOVGErrorInternal = -6,  // an unexpected failure inside the library (reported, never thrown)
};

// Pixel layouts.
enum OVGLayout : int {
  kOVGLayoutGray = 20,    // 8 bits, one grey channel
  kOVGLayoutAny = 30,     // any depth (8, 16, 24 or 32 bits), no interpretation
  kOVGLayoutBGR = 31,     // 24 bits, blue-green-red
  kOVGLayoutBayer = 110,  // 8 bits, raw Bayer mosaic, first row G R G R..., second row B G B G...
};

// ---------------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------------

// Creates an image. Width and height are 1..65535. `lineStride` 0 means tightly packed rows
// (width x bytes per pixel, as an OpenCV matrix has them); otherwise at least that many bytes.
// `bitsPerPixel` 8 or 24 (16 and 32 only with kOVGLayoutAny) must fit the layout. A given
// `buffer` is wrapped, not copied, and must outlive the image; without one the image owns a
// zeroed buffer. `debugFolder` (may be null or empty) is where WriteDebugBitmap writes.
int OVGraphicImageCreate(OVGHandle* image, int width, int height, int lineStride, int bitsPerPixel,
                         int layout, void* buffer, const char* debugFolder);
int OVGraphicImageFree(OVGHandle image);
int OVGraphicImageGetWidth(OVGHandle image, std::uint16_t* width);
int OVGraphicImageGetHeight(OVGHandle image, std::uint16_t* height);
int OVGraphicImageGetLineStride(OVGHandle image, int* lineStride);
int OVGraphicImageGetBuffer(OVGHandle image, std::uint8_t** buffer);
int OVGraphicImageGetBitPerPixel(OVGHandle image, int* bitsPerPixel);
int OVGraphicImageGetPixelLayout(OVGHandle image, int* layout);
// Scales the source into the destination (bilinear when enlarging, pixel-area when shrinking).
// Grey and colour images may be mixed; a Bayer source is demosaiced first.
int OVGraphicImageResize(OVGHandle source, OVGHandle destination);
// Least and greatest grey value of the image (colour is weighted to grey first).
int OVGraphicImageGetMinMax(OVGHandle image, int* minimum, int* maximum);
// Grey conversion into an 8-bit destination of the same size; with source == destination a
// 24-bit image gets its grey value in all three channels.
int OVGraphicImageColor2Gray(OVGHandle source, OVGHandle destination);
// Writes the image as "<debug folder>/<number>.png" (mode 0, overwriting) or as the first free
// "<debug folder>/<number>_<n>.png" (mode 1, keeping a series). Returns 0 and writes nothing when
// the image has no debug folder. The folder is created when missing.
int OVGraphicImageWriteDebugBitmap(OVGHandle image, int number, int mode);

// ---------------------------------------------------------------------------------------------
// Region processing: raw Bayer frame -> corrected colour image of the document region
// ---------------------------------------------------------------------------------------------

// A caller-mapped section that receives the geometrically corrected frame (before the region is
// cut) as tightly packed BGR rows, as much as fits into `size` bytes.
struct OVGraphicSection {
  std::uint8_t* data;
  std::uint64_t size;
};

// Fast mode (not 0) trades the edge-aware demosaic for the plain bilinear one and skips step
// pictures. Applies to the following ROI and ROI2 calls of every thread.
int OVGraphicProcessImageSetFastMode(int fastMode);

// Frees the work buffers the ROI and ROI2 calls keep between runs (tens of megabytes after a
// full frame); the next run makes them anew. Runs in progress keep theirs.
int OVGraphicProcessImageReleaseBuffers(void);

// Lens version 1. `raw`: 8-bit Bayer frame at full size (3664 x 2748) or subsampled by 2 or 4.
// `destination`: 24-bit BGR (8-bit grey accepted), any size; it receives the region.
// `calibration`: five bytes red, green, blue, green2, grey (white summits) or null. When red,
// green, blue and green2 are all above 0 they balance the colours; when all four are 0 the
// colours are left as they are (the caller has balanced the raw frame itself); null, or a set
// with only some of the four at 0, balances automatically (equal mean of the four Bayer
// positions).
// The region (left, top, width, height) is given in the corrected, quarter-turned frame at the
// raw frame's scale: 2748 x 3664 for portrait models, 3664 x 2748 for the landscape-sensor models
// 7755 to 7758 (a quarter of that for a preview subsampled by 4). The region is scaled to the
// destination's size.
// `debugFolder`: when not empty the step pictures "step_1_balanced.png", "step_2_colour.png" and
// "step_3_result.png" are written there (outside fast mode). `monitor`, `brightness`: accepted
// for the caller's record, they do not change the picture.
int OVGraphicProcessImageROI(OVGHandle raw, OVGHandle destination, const std::uint8_t* calibration,
                             int model, int left, int top, int width, int height,
                             const char* debugFolder, int monitor, int brightness,
                             const OVGraphicSection* geometrySection);

// Lens versions 2 and 3. As ROI, plus: the raw frame may carry a white border of 256 columns and
// 192 rows at full scale (a quarter of that at preview scale), the frame centred in it. The chain
// is: colour balance, demosaic (grey for the monochrome models 7752, 7754, 7757, 7758),
// lens-correction map (24-bit picture of the frame size at the raw's scale; each byte adds
// map - 128), default trapezoid of the model and lens version, lens undistortion, trapezoid by
// the eight corner offsets (x1, y1 from the top-left corner, x2, y2 from the top-right, x3, y3 from
// the bottom-left, x4, y4 from the bottom-right, full-scale pixels), quarter turn counter-clockwise
// for portrait models, and the fit: the whole corrected document area (the trapezoid's output,
// turned) is scaled into the destination, whose size the caller derives from its region; the
// region itself must be non-empty but does not cut the picture further.
// Lens version 2 works in the frame's own coordinates (the border only fills what the
// corrections pull in from outside); lens version 3 in the bordered frame's. A subsampled raw
// pixel i stands for full-scale position s*i + (s-1)/2.
// All geometric steps are composed into one remap per picture; the maps are kept per geometry.
// `lensMap` 0 means none.
int OVGraphicProcessImageROI2(OVGHandle raw, OVGHandle destination, const std::uint8_t* calibration,
                              int model, int left, int top, int width, int height,
                              const char* debugFolder, int monitor, int brightness, int previewFlag,
                              const OVGraphicSection* geometrySection, int lensVersion, double x1,
                              double y1, double x2, double y2, double x3, double y3, double x4,
                              double y4, OVGHandle lensMap);

// Output rectangle of the corner trapezoid on a frame of frameWidth x frameHeight (full scale):
// left/right = min/max of (x1, x3, W-1, W-1 + x4), top/bottom = min/max of (y1, 0, H-1 + y3,
// H-1 + y4); width and height rounded up to multiples of 8; left and top at least 0; a rectangle
// leaving the frame is reset to the whole frame in that direction.
int OVGraphicProcessImageCalcRoiPerspective(double x1, double y1, double x2, double y2, double x3,
                                            double y3, double x4, double y4, int frameWidth,
                                            int frameHeight, int* left, int* top, int* width,
                                            int* height);
// Size of the corrected preview picture (a quarter of the rectangle above, quarter-turned:
// width = rectangle height / 4, height = rectangle width / 4).
int OVGraphicProcessImageCalcRoiPerspectivePreview(double x1, double y1, double x2, double y2,
                                                   double x3, double y3, double x4, double y4,
                                                   int frameWidth, int frameHeight, int* width,
                                                   int* height);

// Ten step durations in milliseconds of the calling thread's last ROI or ROI2 run.
// ROI:  [0] colour balance, [1] demosaic, [2] composed geometry (undistortion, quarter turn and
//       region fit in one remap), [3] 0 (composed into [2]), [4] 0 (composed into [2]).
// ROI2: [0] geometry map build (0 when the cached maps were used), [1] demosaic, [2] composed
//       geometry remap, [3] 0 (quarter turn composed), [4] 0 (trapezoid composed).
// Both: [5] colour balance (ROI2) or map build (ROI), [6] lens-correction map, [7] geometry
//       section copy, [8] step pictures, [9] whole call.
int OVGraphicGetTimeMeasurements(double durations[10]);

// ---------------------------------------------------------------------------------------------
// Histograms
// ---------------------------------------------------------------------------------------------

// Channel numbers used by DrawChart's flags: bit 0 red, bit 1 green, bit 2 green2, bit 3 blue.
int OVGraphicHistogramCreate(OVGHandle* histogram, int model);
int OVGraphicHistogramFree(OVGHandle histogram);
// Counts red, green, green2, blue and grey. A Bayer image counts each mosaic position once
// (green on even rows, green2 on odd rows; grey from 2 x 2 cells); a BGR image counts its
// channels (green2 = green); a grey image counts grey in every channel.
int OVGraphicHistogramBuild(OVGHandle histogram, OVGHandle image);
// Smooths every channel with a moving average over `width` bins (1..64, typically 10 or 20).
int OVGraphicHistogramFlattenAllChannels(OVGHandle histogram, int width);
// Finds the peaks of every channel; the white summit is the brightest significant peak (the
// paper white). With noise detection on, bins holding fewer than 0.05 % of the pixels are ignored.
int OVGraphicHistogramSearchForMaximas(OVGHandle histogram);
// The step from which the next brightness suggestion may jump freely (set before a snapshot);
// later suggestions move at most 3 steps at a time.
int OVGraphicHistogramSetJumpToPos(OVGHandle histogram, int position);
// Suggested brightness step (0..27) bringing the grey white summit near 200; 100 means keep.
int OVGraphicHistogramGetBrightnessSuggestion(OVGHandle histogram, int model, int currentStep,
                                              int* suggestion);
// 0 when the grey white summit lies in the target band, -1 when too dark, 1 when too bright.
int OVGraphicHistogramGetStatusBrightness(OVGHandle histogram, int* status);
int OVGraphicHistogramGetWhiteSummitRed(OVGHandle histogram, std::uint8_t* summit);
int OVGraphicHistogramGetWhiteSummitGreen(OVGHandle histogram, std::uint8_t* summit);
int OVGraphicHistogramGetWhiteSummitGreen2(OVGHandle histogram, std::uint8_t* summit);
int OVGraphicHistogramGetWhiteSummitBlue(OVGHandle histogram, std::uint8_t* summit);
int OVGraphicHistogramGetWhiteSummitGray(OVGHandle histogram, std::uint8_t* summit);
int OVGraphicHistogramGetNoiseDetection(OVGHandle histogram, int* enabled);
int OVGraphicHistogramSetNoiseDetection(OVGHandle histogram, int enabled);
// Draws the flagged channels (and their white summits) as curves into a 24-bit or 8-bit image.
int OVGraphicHistogramDrawChart(OVGHandle histogram, OVGHandle image, int model, int flags);

// ---------------------------------------------------------------------------------------------
// Brightness
// ---------------------------------------------------------------------------------------------

// Exposure register value for brightness step 0..60 at the power-line frequency (50 or 60):
// flicker-free multiples of 2 x frequency, linear in the step up to step 20, held there above.
int OVGraphicBrightnessGetValue2(int* exposure, int model, int frequency, int reserved,
                                 int brightness);
// Gain register value for step 0..60: 0x1000 | fine gain in 1/64 (64 = unity up to step 20,
// growing linearly above, so that exposure x gain stays proportional to the step).
int OVGraphicGainGetValue(int* gain, int model, int reserved, int brightness);

// Evens out the camera's light fall-off (lens vignetting and, with the LED on, the LED's spot).
int OVGraphicBrightnessCorrectionCreate(OVGHandle* correction);
int OVGraphicBrightnessCorrectionFree(OVGHandle correction);
// 0..100: SpreadImage clips the darkest `factor` percent of the range below the white to black.
int OVGraphicBrightnessCorrectionSetSpreadFactor(OVGHandle correction, int factor);
int OVGraphicBrightnessCorrectionInitCor(OVGHandle correction, int width, int height);
int OVGraphicBrightnessCorrectionInitMatrix2(OVGHandle correction, int model, int ledOn,
                                             int primeLight, int boardType);
// Multiplies the image in place by the correction matrix (scaled to the image size).
int OVGraphicBrightnessCorrectionImage2(OVGHandle correction, OVGHandle image, int brightness,
                                        int ledOn, int boardMode);
// Stretches the image in place so that its paper white (99.5th percentile of grey) becomes
// `whiteLevel`, after clipping by the spread factor.
int OVGraphicBrightnessSpreadImage(OVGHandle correction, OVGHandle image, int whiteLevel);
// The paper white SpreadImage measures: the 99.5th percentile of the image's grey, at least 16.
int OVGraphicBrightnessPaperWhite(OVGHandle image, int* paperWhite);
// SpreadImage with a paper white measured before (one measurement serving several spreads of
// the same picture), from `source` into `target` of the same size and format (may be the same
// image).
int OVGraphicBrightnessSpreadImageTo(OVGHandle correction, OVGHandle source, OVGHandle target,
                                     int whiteLevel, int paperWhite);
// Both spreads a picture and its working copy need, in one pass: `source` into `copy` with the
// spread factor `copySpreadFactor` (0..100), then `source` in place with the correction's own
// factor. The same as SpreadImageTo twice in that order.
int OVGraphicBrightnessSpreadImageToAndInPlace(OVGHandle correction, OVGHandle source,
                                               OVGHandle copy, int copySpreadFactor, int whiteLevel,
                                               int paperWhite);

// ---------------------------------------------------------------------------------------------
// Document detection on the preview
// ---------------------------------------------------------------------------------------------
//
// Corner order: P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right, as the document lies
// in the picture (for a skewed document, "top" is the side nearer the picture's top edge).
// Angle: the skew of the top edge P2 -> P1 in degrees, atan2(P1.y - P2.y, P1.x - P2.x), in
// -45..45; rotating the picture counter-clockwise by it (OpenCV's positive direction) straightens
// the document.
//
// CheckForNewObject results:
//   1  a document has lain still for the same-object counter limit (reported once per lying)
//   2  the document reported before still lies there
//  -1  the null object (reference card) lies still alone; reported on every check while it lies
//   0  nothing new: no document, a document that moves, or one that has not lain still long enough
// Removing a document (or the card) gives 0 and re-arms the report for the next one.
// GetDetectedObjectCount gives the number of consecutive analyses that found the document.

int OVGraphicDetectObjectCreate(OVGHandle* detector, int width, int height);
int OVGraphicDetectObjectFree(OVGHandle detector);
// Finds one document in a 24-bit colour or 8-bit grey/binarized picture of the created size.
int OVGraphicDetectObjectAnalyse(OVGHandle detector, OVGHandle image);
int OVGraphicDetectObjectCheckForNewObject(OVGHandle detector, int* result, int* activity);
int OVGraphicDetectObjectGetDetectedObjectCount(OVGHandle detector, int* count);
int OVGraphicDetectObjectGetValidCornerCount(OVGHandle detector, int* count);
int OVGraphicDetectObjectGetSameObjectCounterLimit(OVGHandle detector, int* limit);
int OVGraphicDetectObjectSetSameObjectCounterLimit(OVGHandle detector, int limit);
int OVGraphicDetectObjectIsValidFrame(OVGHandle detector, int* valid);
int OVGraphicDetectObjectGetAngle(OVGHandle detector, double* degrees);
int OVGraphicDetectObjectGetObjectPoint1(OVGHandle detector, int* x, int* y);
int OVGraphicDetectObjectGetObjectPoint2(OVGHandle detector, int* x, int* y);
int OVGraphicDetectObjectGetObjectPoint3(OVGHandle detector, int* x, int* y);
int OVGraphicDetectObjectGetObjectPoint4(OVGHandle detector, int* x, int* y);
// The null object's long and short side and the tolerance, in preview pixels.
int OVGraphicDetectObjectSetNullObject(OVGHandle detector, int width, int height, int tolerance);
// Largest corner movement (pixels) still counted as the same object (default 10).
int OVGraphicDetectObjectSetObjectTolerance(OVGHandle detector, int tolerance);
// Rows above this line are not searched (default 0).
int OVGraphicDetectObjectSetStartLineTop(OVGHandle detector, int line);
// index 1..4; a corner is valid when it lies inside the searched area away from its edges.
int OVGraphicDetectObjectPointIsValid(OVGHandle detector, int index, int* valid);
int OVGraphicDetectObjectIsLandscapeFormat(OVGHandle detector, int* landscape);
// Mode 1: a document is only reported new when all four corners are valid.
int OVGraphicDetectObjectSetAdvancedObjectMode(OVGHandle detector, int mode);

// ---------------------------------------------------------------------------------------------
// Document crop in a processed full image
// ---------------------------------------------------------------------------------------------

int OVGraphicDetectObjectExtCreate(OVGHandle* detector);
int OVGraphicDetectObjectExtFree(OVGHandle detector);
// Resolution of the analysed image (default 300); cut-offs below are converted with it.
int OVGraphicDetectObjectExtSetDPI(OVGHandle detector, int dpi);
// Least and greatest cut-off from the document edge, in tenths of a millimetre (default 0, 50):
// the crop lies at least `minCutoff` inside the edges; an edge found deeper than `maxCutoff`
// inside the first estimate is not trusted and the first estimate is used for that side.
int OVGraphicDetectObjectExtSetCutoff(OVGHandle detector, int minCutoff, int maxCutoff);
// Extra cut-off per side in tenths of a millimetre (negative values widen the crop).
int OVGraphicDetectObjectExtSetCutoff2(OVGHandle detector, int left, int right, int top,
                                       int bottom);
// Not 0: refine every edge at full resolution after the coarse detection.
int OVGraphicDetectObjectExtSetUseSecondDetection(OVGHandle detector, int use);
int OVGraphicDetectObjectExtAnalyse(OVGHandle detector, OVGHandle image);
int OVGraphicDetectObjectExtCalcCrop4DetectedObject(OVGHandle detector, int* left, int* top,
                                                    int* width, int* height);

// ---------------------------------------------------------------------------------------------
// Binarization and document filters
// ---------------------------------------------------------------------------------------------

int OVGraphicFastBinarizeCreate(OVGHandle* binarizer, int width, int height);
int OVGraphicFastBinarizeFree(OVGHandle binarizer);
// In place: every pixel becomes 0 or 255 (all channels of a colour image) by a local mean
// threshold, so that uneven light does not black out whole areas.
int OVGraphicFastBinarizeImage(OVGHandle binarizer, OVGHandle image);

int OVGraphicOptimizerCreate(OVGHandle* optimizer);
int OVGraphicOptimizerFree(OVGHandle optimizer);
// Region the filters work on; outside it the destination gets the source unchanged. A width or
// height of 0 means the whole image.
int OVGraphicOptimizerSetROI(OVGHandle optimizer, int left, int top, int width, int height);
// Edge-preserving noise smoothing; `strength` is the picture's greatest grey value.
int OVGraphicOptimizerSmooth(OVGHandle optimizer, OVGHandle source, OVGHandle destination,
                             int strength);
// Document binarization into an 8-bit destination (0 ink, 255 paper): the paper background is
// estimated and divided out (shadows, uneven light), then each pixel is compared with its local
// neighbourhood, so thin strokes survive.
int OVGraphicOptimizerBinarize(OVGHandle optimizer, OVGHandle source, OVGHandle destination,
                               int strength);
// Whitens the paper background and deepens the ink, guided by the grey picture `gray`, applied to
// `source` (grey or colour) into `destination` (may be the source).
int OVGraphicOptimizerFilterHighContrast(OVGHandle optimizer, OVGHandle gray, OVGHandle source,
                                         OVGHandle destination, int strength);

}  // extern "C"
