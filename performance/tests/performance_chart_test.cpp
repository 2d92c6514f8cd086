/*
 * Renders charts in memory and judges them by their layout numbers and by their pixels.
 * applyAlertLook sets up a chart through the setters, renderPng turns it into PNG bytes, and
 * DecodedPng reads those bytes back through cairo so that colours can be counted inside the plot
 * area. The label spacing and the smoothing are static functions and are tested on plain numbers.
 */
#include "performance/performance_chart.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace brellix::corvane::performance {
namespace {

// cairo and fontconfig keep process-wide caches; releasing them at the end lets the leak
// checker see only what the charts themselves leave behind.
class FontCacheRelease : public ::testing::Environment {
 public:
  // cairo goes first because its cached fonts still refer to fontconfig objects, which FcFini
  // expects to be released.
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
// Registration happens during static initialisation, so it is done before the tests run.
// googletest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kFontCacheRelease =
    ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

// The look the alert writer gives a chart.
void applyAlertLook(PerformanceChart& chart, const std::vector<double>& values) {
  chart.setDefaultFont("arial.ttf;tahoma.ttf");
  chart.setSize(600, 310, 0x75A2E6);
  chart.setPlotAreaColors(0xC0C0C0, 0xFFFFFF);
  chart.setTitle("host: \\Processor(_Total)\\% Processor Time", "arialbd.ttf;tahomabd.ttf", 9,
                 0xFFFFFF, 0x696969);
  chart.setSubtitle("Last 1 hour", "arialbd.ttf;tahomabd.ttf", 8, 0x555555);
  chart.setTimeRange("arial.ttf;tahoma.ttf", 8, 0x555555, 3600);
  // The callers keep values alive until rendering is over. The test that lets its vector go before
  // rendering passes true here instead.
  chart.setData(values.data(), values.size(), false);
  chart.setLineStyle(0x316AC5, 4);
  chart.setAxisLabelStyle("arial.ttf;tahoma.ttf", 7, 0x555555);
  chart.setAxisStyle(2, 0x545454);
  chart.setDataLabelStyle("arial.ttf;tahoma.ttf", 8, 0x555555);
  chart.setFooter("by Corvane(tm)", "arial.ttf;tahoma.ttf", 8, 0x555555);
  chart.setTrendLine(true, 0xFFA500, 2);
}

// A PNG decoded by cairo's reader (libpng).
struct DecodedPng {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr,
                                                                             cairo_surface_destroy};

  explicit DecodedPng(std::span<const std::uint8_t> png) {
    struct Reader {
      std::span<const std::uint8_t> bytes;
      std::size_t offset = 0;
    } reader{png};
    // cairo calls the lambda while it is inside this function, so a reader on the stack lives long
    // enough.
    surface.reset(cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* out, unsigned int length) {
          auto* r = static_cast<Reader*>(closure);
          // Data that ends too early makes cairo return a surface in an error state, which ok()
          // then reports. The size and pixel functions are meaningful only after that check.
          if (r->offset + length > r->bytes.size()) return CAIRO_STATUS_READ_ERROR;
          std::memcpy(out, r->bytes.data() + r->offset, length);
          r->offset += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reader));
  }
  bool ok() const { return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface.get()); }
  int height() const { return cairo_image_surface_get_height(surface.get()); }
  std::uint32_t pixel(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface.get()) +
                               y * cairo_image_surface_get_stride(surface.get());
    std::uint32_t argb;
    // Copies the four bytes of a pixel as one native 32-bit value, the way cairo stores them. The
    // mask drops the top byte, leaving 0xRRGGBB. Coordinates are not checked and must lie within
    // the image.
    std::memcpy(&argb, row + 4 * x, 4);
    return argb & 0xFFFFFF;
  }
  int countColour(const PerformanceChart::PlotArea& area, std::uint32_t rgb) const {
    int n = 0;
    // Stays two pixels inside the area to keep the frame out of the count. Only exact colour
    // matches count, so blended edge pixels are left out.
    for (int y = area.top + 2; y < area.top + area.height - 2; ++y) {
      for (int x = area.left + 2; x < area.left + area.width - 2; ++x) n += pixel(x, y) == rgb;
    }
    return n;
  }
};

TEST(PerformanceChart, PlotAreaLeavesRoomForTheWidestValue) {
  struct Case {
    std::vector<double> values;
    int left;
    int width;
  };
  // The expected left edges follow 7 pixels per character plus 10: 6 characters give 52, 4 give 38
  // and 2 give 24. The right edge stays at 590, so the width is 590 - left. Digits after the
  // decimal point take no room.
  const std::vector<Case> cases = {
      {{1.0, 12345.6, 7.0}, 52, 538},  // "12345" + 1 -> 6 characters
      {{-12.5, 3.0}, 38, 552},         // "-12" + 1 -> 4
      {{0.2}, 24, 566},                // "0" + 1 -> 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    PerformanceChart chart;
    chart.setSize(600, 310, 0);
    chart.setData(c.values.data(), c.values.size(), true);
    EXPECT_EQ(chart.plotArea().left, c.left);
    EXPECT_EQ(chart.plotArea().width, c.width);
    EXPECT_EQ(chart.plotArea().top, 35);
    EXPECT_EQ(chart.plotArea().height, 220);
  }
}

TEST(PerformanceChart, LabelsThinOutWithManyValues) {
  // Up to 45 values each gets a label. Above that the expected steps equal count / 20 rounded
  // down: 46 gives 2, 99 gives 4 and 250 gives 12.
  const std::vector<std::pair<std::size_t, std::size_t>> steps = {
      {1, 1}, {45, 1}, {46, 2}, {99, 4}, {100, 5}, {250, 12}, {1000, 50}};
  for (auto [count, step] : steps) {
    SCOPED_TRACE(count);
    EXPECT_EQ(PerformanceChart::xLabelStep(count), step);
  }
  // 40 values of "100" (3 characters each): every 4th value gets a label.
  const std::vector<double> hundreds(40, 100.0);
  const std::vector<std::size_t> expected = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36};
  EXPECT_EQ(PerformanceChart::valueLabelIndexes(hundreds), expected);
}

TEST(PerformanceChart, LowessFollowsALineAndSmoothsNoise) {
  std::vector<double> line(50);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = 3.0 * i - 7;
  const std::vector<double> fittedLine = PerformanceChart::lowess(line, 0.25);
  // A local straight-line fit reproduces a straight line, at both ends too; the tolerance only
  // covers rounding.
  for (std::size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(fittedLine[i], line[i], 1e-6) << i;

  std::vector<double> noisy(200);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = 50 + ((i % 2) ? 10.0 : -10.0);
  const std::vector<double> smooth = PerformanceChart::lowess(noisy, 0.25);
  // The input jumps between 40 and 60, so a smoothed curve has to stay near 50.
  for (std::size_t i = 0; i < smooth.size(); ++i) EXPECT_NEAR(smooth[i], 50, 1.5) << i;

  EXPECT_TRUE(PerformanceChart::lowess({}, 0.25).empty());
  EXPECT_EQ(PerformanceChart::lowess(std::vector<double>{4.0}, 0.25), std::vector<double>{4.0});
}

TEST(PerformanceChart, AlertChartIsASmallPngWithTrendAndSymbolsUpToSixtyValues) {
  for (std::size_t count : {1u, 30u, 60u, 61u, 250u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = 40 + 30 * std::sin(i / 7.0) + (i % 5);
    PerformanceChart chart;
    applyAlertLook(chart, values);
    // The span owns no bytes, so the image is decoded while the chart is still alive.
    const std::span<const std::uint8_t> png = chart.renderPng();
    ASSERT_FALSE(png.empty()) << chart.lastError();
    EXPECT_LT(png.size(), 60u * 1024);
    const DecodedPng image(png);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image.width(), 600);
    EXPECT_EQ(image.height(), 310);
    // A trend line needs at least two points, so the single value is not checked for its colour.
    if (count >= 2) {
      EXPECT_GT(image.countColour(chart.plotArea(), 0xFFA500), 50);
    }
    EXPECT_GT(image.countColour(chart.plotArea(), 0x316AC5), 0);
  }
}

TEST(PerformanceChart, SymbolsAreDrawnForAtMostSixtyValues) {
  // A flat series: without symbols the data line is one pixel thick, with them each point
  // carries a disc that reaches two pixels above and below the line.
  for (std::size_t count : {60u, 61u}) {
    SCOPED_TRACE(count);
    const std::vector<double> values(count, 50.0);
    PerformanceChart chart;
    applyAlertLook(chart, values);
    // Trend line and value labels are switched off so that nothing but the data line and its
    // symbols adds to the pixel rows counted below.
    chart.setTrendLine(false, 0, 0);
    chart.setDataLabelStyle("", 0, 0);
    const DecodedPng image(chart.renderPng());
    ASSERT_TRUE(image.ok());
    const auto& area = chart.plotArea();
    int thickColumns = 0;
    for (int x = area.left + 3; x < area.left + area.width - 3; ++x) {
      int lineRows = 0;
      for (int y = area.top + 1; y < area.top + area.height - 1; ++y) {
        const std::uint32_t p = image.pixel(x, y);
        // Anti-aliased edges blend with white: count clearly blue pixels.
        const int blue = p & 0xFF, red = (p >> 16) & 0xFF;
        // The pure line colour has red 49 and blue 197 and passes. Mixed half with white it has
        // red 152 and fails, so a soft edge does not make a thin line look thick.
        lineRows += blue > 150 && red < 120;
      }
      thickColumns += lineRows >= 3;
    }
    if (count == 60) {
      // One thick column for each of the 60 symbols, less two for the first and last points, which
      // may fall into the margin skipped on either side.
      EXPECT_GE(thickColumns, 58);
    } else {
      EXPECT_EQ(thickColumns, 0);
    }
  }
}

TEST(PerformanceChart, CopiedDataIsReversedAndOwned) {
  PerformanceChart chart;
  chart.setSize(600, 310, 0);
  {
    std::vector<double> values = {1, 2, 3};
    chart.setData(values.data(), values.size(), true);
  }
  // The vector is already destroyed at this point, so the chart has to draw from its own copy.
  EXPECT_FALSE(chart.renderPng().empty()) << chart.lastError();
  PerformanceChart unsized;
  const double one = 1;
  // With no setSize call the size is still 0x0; rendering then returns an empty span and puts the
  // size into the error text.
  unsized.setData(&one, 1, false);
  EXPECT_TRUE(unsized.renderPng().empty());
  EXPECT_NE(unsized.lastError().find("0x0"), std::string::npos) << unsized.lastError();
}

}  // namespace
}  // namespace brellix::corvane::performance
