/*
 * Draws a series of values as a line chart with cairo and encodes it as a PNG in memory. The
 * setters only store settings, except setData, which also lays out the plot area from the current
 * width and height, so setSize has to come before it. renderPng then paints in layers, later ones
 * covering earlier ones: background, grid and axes, data line, smoothed trend, value labels, and
 * finally the title and the texts below the plot. Both image and error text live in the object and
 * are replaced by the next render.
 */
#include "performance/performance_chart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>

namespace brellix::corvane::performance {
namespace {

// These deleters let every early return in renderPng release its cairo objects.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct PatternDeleter {
  void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

// Chart text sizes are points at 96 dots per inch.
constexpr double kPixelsPerPoint = 96.0 / 72.0;

// Takes the colour as 0xRRGGBB and scales each byte to the 0 to 1 range cairo expects.
void setColour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       (rgb & 0xFF) / 255.0);
}

// Maps the first entry of a font list to an installed face: Arial is metric-compatible with
// Liberation Sans, the rest falls back to DejaVu Sans; "...bd.ttf" files are the bold faces.
void selectFont(cairo_t* cr, const std::string& fontList, double points) {
  // Without a semicolon find returns npos and the whole string is the first entry. Lower-casing it
  // makes the comparisons below case-insensitive, so "ArialBD.ttf;x" selects bold Liberation Sans.
  std::string first = fontList.substr(0, fontList.find(';'));
  std::transform(first.begin(), first.end(), first.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool bold = first.ends_with("bd.ttf") || first.ends_with("bd");
  const char* family = first.starts_with("arial") ? "Liberation Sans" : "DejaVu Sans";
  cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // An 8 point text becomes about 10.7 pixels high.
  cairo_set_font_size(cr, points * kPixelsPerPoint);
}

enum class Align { Left, Center, Right };

// Draws one line of text whose box is anchored at (x, y): horizontally by `align`, vertically
// centred on y.
void drawText(cairo_t* cr, const std::string& text, double x, double y, Align align) {
  if (text.empty()) return;
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  double left = x;
  // x_advance is used rather than the ink width, so blanks at the ends of the text count towards
  // its position.
  if (align == Align::Center) left = x - extents.x_advance / 2;
  if (align == Align::Right) left = x - extents.x_advance;
  // y grows downwards and cairo places text by its baseline. With ascent 10 and descent 2 the
  // baseline lies 4 below y, so the box reaches from y - 6 to y + 6.
  const double baseline = y + (font.ascent - font.descent) / 2;
  cairo_move_to(cr, left, baseline);
  cairo_show_text(cr, text.c_str());
}

std::string localTimeText(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the string
  // is built from the length and is empty in that case.
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%x %X", &local);
  return std::string(buffer, length);
}

// The value as a chart shows it without a format: up to six significant digits, no trailing
// zeros.
std::string plainNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Axis range and tick step with "nice" steps (1, 2, 5 times a power of ten). A range that
// starts close enough to zero is drawn from zero, as readers of rate charts expect.
struct Scale {
  double low = 0;
  double high = 1;
  double step = 1;
};

// maxTicks is a target, not a limit, since rounding the ends outwards can add ticks. Values from
// 12 to 95 with maxTicks 6 start at 0, give a raw step of 19, a step of 20 and a scale from 0 to
// 100.
Scale niceScale(std::span<const double> values, int maxTicks) {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // With no finite value at all the default scale from 0 to 1 is used.
  if (!std::isfinite(low)) return {};
  if (low >= 0 && low < 0.8 * high) low = 0;
  // The mirror case for negative data: -100 to -50 is drawn up to 0, while -100 to -90 keeps its
  // own range.
  if (high <= 0 && high > 0.8 * low) high = 0;
  // A flat series needs some height, otherwise the logarithm below and the division in yOf would
  // work on zero. All values at 50 give 45 to 55 before rounding, all at 0 give -1 to 1.
  if (high == low) {
    const double pad = low == 0 ? 1 : std::abs(low) * 0.1;
    low -= pad;
    high += pad;
  }
  const double rawStep = (high - low) / std::max(1, maxTicks - 1);
  const double magnitude = std::pow(10.0, std::floor(std::log10(rawStep)));
  double step = magnitude;
  // The factor 10 guarantees a step that is large enough: a raw step of 7 passes over 1, 2 and 5
  // and takes 10.
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * magnitude;
    if (step >= rawStep) break;
  }
  return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

}  // namespace

PerformanceChart::PerformanceChart() = default;
PerformanceChart::~PerformanceChart() = default;

void PerformanceChart::setSize(int width, int height, std::uint32_t backgroundColour) {
  width_ = width;
  height_ = height;
  backgroundColour_ = backgroundColour;
}

void PerformanceChart::setPlotAreaColors(std::uint32_t gridColour, std::uint32_t backgroundColour) {
  gridColour_ = gridColour;
  plotBackgroundColour_ = backgroundColour;
}

void PerformanceChart::setLineStyle(std::uint32_t colour, int symbolSize) {
  lineColour_ = colour;
  symbolSize_ = symbolSize;
}

void PerformanceChart::setAxisStyle(int width, std::uint32_t colour) {
  axisWidth_ = width;
  axisColour_ = colour;
}

void PerformanceChart::setTrendLine(bool enabled, std::uint32_t colour, int width) {
  trendEnabled_ = enabled;
  trendColour_ = colour;
  trendWidth_ = width;
}

void PerformanceChart::setDefaultFont(const std::string& fontList) { defaultFont_ = fontList; }

void PerformanceChart::setTitle(const std::string& text, const std::string& font, double size,
                                std::uint32_t colour, std::uint32_t backgroundColour) {
  title_ = {text, {font, size, colour}, backgroundColour};
}

void PerformanceChart::setSubtitle(const std::string& text, const std::string& font, double size,
                                   std::uint32_t colour) {
  subtitle_ = {text, {font, size, colour}};
}

void PerformanceChart::setFooter(const std::string& text, const std::string& font, double size,
                                 std::uint32_t colour) {
  footer_ = {text, {font, size, colour}};
}

void PerformanceChart::setTimeRange(const std::string& font, double size, std::uint32_t colour,
                                    std::int64_t periodSeconds) {
  timeRangeStyle_ = {font, size, colour};
  timeRangeSeconds_ = periodSeconds;
}

void PerformanceChart::setDataLabelStyle(const std::string& font, double size,
                                         std::uint32_t colour) {
  dataLabelStyle_ = {font, size, colour};
}

void PerformanceChart::setAxisLabelStyle(const std::string& font, double size,
                                         std::uint32_t colour) {
  axisLabelStyle_ = {font, size, colour};
}

// Negative input becomes 0 decimals, so this setter cannot bring back the plain number form of
// formatValueLabel.
void PerformanceChart::setLabelDecimals(int decimals) { labelDecimals_ = std::max(0, decimals); }

// A copied series is stored in reverse order, whereas an external one is drawn in the order given.
// External values are not owned: the array must stay alive and in place until the last render that
// uses it.
void PerformanceChart::setData(const double* values, std::size_t count, bool copy) {
  ownsValues_ = copy;
  if (copy) {
    ownValues_.assign(values, values + count);
    std::reverse(ownValues_.begin(), ownValues_.end());
    externalValues_ = nullptr;
  } else {
    ownValues_.clear();
    externalValues_ = values;
  }
  valueCount_ = count;

  // The y labels need room for the widest integer part of a value.
  std::size_t widest = 0;
  // this-> is needed because the parameter hides the method. values() relies on the ownership
  // flag, pointer and count, so they are set before this loop.
  for (double v : this->values()) {
    const double truncated = std::trunc(v);
    std::string text;
    // Converting a number outside the range of long long is undefined, so huge and non-finite
    // values are measured by their plain text instead.
    if (std::isfinite(truncated) && std::abs(truncated) < 1e18) {
      text = std::to_string(static_cast<long long>(truncated));
    } else {
      text = plainNumber(truncated);
    }
    widest = std::max(widest, text.size());
  }
  // If the longest integer part has 3 characters, labelWidth is 4 and the area becomes {38, 35,
  // width_ - 48, height_ - 90}. The fixed amounts leave room for the title above and the x labels,
  // subtitle, time range and footer below.
  const int labelWidth = static_cast<int>(widest) + 1;
  plotArea_ = {7 * labelWidth + 10, 35, width_ - 7 * labelWidth - 20, height_ - 90};
}

std::span<const double> PerformanceChart::values() const {
  if (ownsValues_) return ownValues_;
  if (externalValues_ == nullptr) return {};
  return {externalValues_, valueCount_};
}

std::string PerformanceChart::formatValueLabel(double value) const {
  if (labelDecimals_ < 0) return plainNumber(value);
  char buffer[64];
  // The text is cut at 63 characters if a huge value needs more.
  std::snprintf(buffer, sizeof buffer, "%.*f", labelDecimals_, value);
  return buffer;
}

// Thins the x labels as the series grows: 50 values give a step of 2, 120 values a step of 6. The
// result is at least 1, without which the label loop in renderPng would not advance.
std::size_t PerformanceChart::xLabelStep(std::size_t count) {
  const std::size_t perLabel = count < 100 ? 23 : 20;
  return count / perLabel > 1 ? count / perLabel : 1;
}

// Spaces the labels by the total length of all value texts. Twenty values of 5 characters make
// 100, so the step is 3 and indexes 0, 3, 6 up to 18 are labelled.
std::vector<std::size_t> PerformanceChart::valueLabelIndexes(std::span<const double> values) {
  std::size_t totalLength = 0;
  for (double v : values) totalLength += plainNumber(v).size();
  const std::size_t step = std::max<std::size_t>(1, totalLength / 30);
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < values.size(); i += step) indexes.push_back(i);
  return indexes;
}

// Fits a weighted straight line around each point and takes its value at that point. smoothness is
// the share of the values each fit sees. It is a single pass, so an outlier is not weighted down
// afterwards.
std::vector<double> PerformanceChart::lowess(std::span<const double> y, double smoothness) {
  const std::size_t n = y.size();
  std::vector<double> fitted(n);
  if (n == 0) return fitted;
  const auto span = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(smoothness * static_cast<double>(n))), 2, n);
  if (n < 3) return {y.begin(), y.end()};
  for (std::size_t i = 0; i < n; ++i) {
    // The x values are evenly spaced, so the nearest neighbours form a window around i.
    const std::size_t left = std::min(i - std::min(i, (span - 1) / 2), n - span);
    const std::size_t right = left + span - 1;
    const double reach = std::max(static_cast<double>(i) - static_cast<double>(left),
                                  static_cast<double>(right) - static_cast<double>(i));
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t j = left; j <= right; ++j) {
      const double x = static_cast<double>(j);
      // Tricube weights: with reach 2 the point itself weighs 1, a neighbour one step away about
      // 0.67 and one two steps away almost 0. The slight enlargement of reach keeps that last
      // weight just above zero.
      const double d = reach > 0 ? std::abs(x - static_cast<double>(i)) / (reach * 1.0000001) : 0.0;
      const double t = 1 - d * d * d;
      const double w = t * t * t;
      sw += w;
      sx += w * x;
      sy += w * y[j];
      sxx += w * x * x;
      sxy += w * x * y[j];
    }
    const double xi = static_cast<double>(i);
    const double meanX = sx / sw;
    const double meanY = sy / sw;
    const double varX = sxx / sw - meanX * meanX;
    // When nearly all weight sits on one point the slope would be a division by almost zero, so
    // the weighted mean is used.
    if (varX <= 1e-12) {
      fitted[i] = meanY;
    } else {
      const double slope = (sxy / sw - meanX * meanY) / varX;
      fitted[i] = meanY + slope * (xi - meanX);
    }
  }
  return fitted;
}

// Returns a view into png_, valid until the next call or the end of this object. An empty result
// means failure, with the reason in lastError_.
std::span<const std::uint8_t> PerformanceChart::renderPng() {
  png_.clear();
  lastError_.clear();
  if (width_ <= 0 || height_ <= 0) {
    lastError_ =
        "chart size " + std::to_string(width_) + "x" + std::to_string(height_) + " is not drawable";
    return {};
  }
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    lastError_ = std::string("cairo_image_surface_create: ") +
                 cairo_status_to_string(cairo_surface_status(surface.get()));
    return {};
  }
  Context context(cairo_create(surface.get()));
  cairo_t* cr = context.get();

  // Background: a light vertical gradient and a thin grey border.
  Pattern gradient(cairo_pattern_create_linear(0, 0, 0, height_));
  cairo_pattern_add_color_stop_rgb(gradient.get(), 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(gradient.get(), 1, 0xF7 / 255.0, 0xF7 / 255.0, 0xF7 / 255.0);
  cairo_set_source(cr, gradient.get());
  cairo_paint(cr);
  setColour(cr, 0xCAC9C9);
  cairo_set_line_width(cr, 1);
  // Cairo centres a stroke on its path, so the half-pixel offset makes a line of width 1 fill
  // whole pixels instead of blurring over two.
  cairo_rectangle(cr, 0.5, 0.5, width_ - 1, height_ - 1);
  cairo_stroke(cr);

  const PlotArea& plot = plotArea_;
  const std::span<const double> data = values();
  const double plotBottom = plot.top + plot.height;
  const double plotRight = plot.left + plot.width;

  cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
  setColour(cr, plotBackgroundColour_);
  cairo_fill(cr);

  // Y scale, grid and labels.
  const Scale scale = niceScale(data, std::max(2, plot.height / 30));
  auto yOf = [&](double v) {
    // Flips the axis: scale.low lands on the bottom edge and scale.high on the top.
    return plotBottom - (v - scale.low) / (scale.high - scale.low) * plot.height;
  };
  const std::string& axisFont = axisLabelStyle_.font.empty() ? defaultFont_ : axisLabelStyle_.font;
  const double axisSize = axisLabelStyle_.size > 0 ? axisLabelStyle_.size : 8;
  selectFont(cr, axisFont, axisSize);
  // Rounded because the quotient may come out just below a whole number. A scale from 0 to 100 in
  // steps of 20 gives 5, hence six labels, with grid lines only at the four inner ticks.
  const auto tickCount = static_cast<int>(std::llround((scale.high - scale.low) / scale.step));
  for (int k = 0; k <= tickCount; ++k) {
    const double v = scale.low + k * scale.step;
    const double y = std::round(yOf(v)) + 0.5;
    if (k > 0 && k < tickCount) {
      setColour(cr, gridColour_);
      cairo_set_line_width(cr, 1);
      cairo_move_to(cr, plot.left, y);
      cairo_line_to(cr, plotRight, y);
      cairo_stroke(cr);
    }
    setColour(cr, axisLabelStyle_.colour);
    // Floating-point residue near zero would print as something like 1e-17, so it is shown as 0.
    drawText(cr, plainNumber(std::abs(v) < scale.step * 1e-9 ? 0.0 : v), plot.left - 5, y,
             Align::Right);
  }

  // X labels: none under the first value, then 2, 3, ... every step-th.
  const std::size_t count = data.size();
  auto xOf = [&](std::size_t i) {
    // A single value sits in the middle, which also avoids dividing by zero. Otherwise the first
    // and last values lie on the plot's edges: 5 values over 400 pixels are 100 apart.
    return count <= 1 ? plot.left + plot.width / 2.0
                      : plot.left + static_cast<double>(i) * plot.width / (count - 1);
  };
  const std::size_t labelStep = xLabelStep(count);
  setColour(cr, axisLabelStyle_.colour);
  for (std::size_t i = labelStep; i < count; i += labelStep) {
    drawText(cr, std::to_string(i + 1), xOf(i), plotBottom + 10, Align::Center);
  }

  // Axes on all four sides.
  if (axisWidth_ > 0) {
    setColour(cr, axisColour_);
    cairo_set_line_width(cr, axisWidth_);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    cairo_stroke(cr);
  }

  // Data line and symbols, clipped to the plot area.
  cairo_save(cr);
  cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
  cairo_clip(cr);
  if (count > 0) {
    setColour(cr, lineColour_);
    cairo_set_line_width(cr, 1);
    for (std::size_t i = 0; i < count; ++i) {
      // A non-finite value pulls the line down to the bottom edge; it gets no symbol and no label.
      const double y = std::isfinite(data[i]) ? yOf(data[i]) : plotBottom;
      if (i == 0) {
        cairo_move_to(cr, xOf(i), y);
      } else {
        cairo_line_to(cr, xOf(i), y);
      }
    }
    cairo_stroke(cr);
    if (count <= kMaxValuesWithSymbols && symbolSize_ > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(data[i])) continue;
        // Without a new sub-path cairo would join each circle to the previous one with a line. All
        // circles are then filled in one call.
        cairo_new_sub_path(cr);
        cairo_arc(cr, xOf(i), yOf(data[i]), symbolSize_ / 2.0 + 0.5, 0, 2 * M_PI);
      }
      cairo_fill(cr);
    }
  }

  // Trend: LOWESS of the values, drawn as a smooth curve through the fitted points.
  if (trendEnabled_ && count >= 2) {
    // Each fit sees a quarter of the values. Up to 12 values the neighbours that matter are too
    // few to smooth anything, and the curve practically runs through the data.
    const std::vector<double> trend = lowess(data, 0.25);
    setColour(cr, trendColour_);
    cairo_set_line_width(cr, trendWidth_ > 0 ? trendWidth_ : 1);
    cairo_move_to(cr, xOf(0), yOf(trend[0]));
    for (std::size_t i = 0; i + 1 < count; ++i) {
      // Catmull-Rom segment from i to i+1 as a cubic Bezier.
      const std::size_t prev = i == 0 ? 0 : i - 1;
      // At both ends the missing neighbour is replaced by the end point itself. In between, with
      // points 30 pixels apart, the control points lie 10 pixels from their ends, and neighbouring
      // segments share a tangent, so the joints are smooth.
      const std::size_t next = std::min(count - 1, i + 2);
      const double x0 = xOf(prev), y0 = yOf(trend[prev]);
      const double x1 = xOf(i), y1 = yOf(trend[i]);
      const double x2 = xOf(i + 1), y2 = yOf(trend[i + 1]);
      const double x3 = xOf(next), y3 = yOf(trend[next]);
      cairo_curve_to(cr, x1 + (x2 - x0) / 6, y1 + (y2 - y0) / 6, x2 - (x3 - x1) / 6,
                     y2 - (y3 - y1) / 6, x2, y2);
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);

  // Value labels above their points.
  if (!dataLabelStyle_.font.empty() && count > 0) {
    selectFont(cr, dataLabelStyle_.font, dataLabelStyle_.size);
    setColour(cr, dataLabelStyle_.colour);
    for (std::size_t i : valueLabelIndexes(data)) {
      if (!std::isfinite(data[i])) continue;
      drawText(cr, formatValueLabel(data[i]), xOf(i), yOf(data[i]) - 9, Align::Center);
    }
  }

  // Title band across the top.
  if (!title_.text.empty()) {
    selectFont(cr, title_.style.font.empty() ? defaultFont_ : title_.style.font, title_.style.size);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    // The band follows the font height, but the plot's top edge is fixed in setData, so a very
    // large title can reach into the plot.
    const double bandHeight = std::ceil(font.height) + 6;
    setColour(cr, title_.backgroundColour);
    cairo_rectangle(cr, 1, 1, width_ - 2, bandHeight);
    cairo_fill(cr);
    setColour(cr, title_.style.colour);
    drawText(cr, title_.text, width_ / 2.0, 1 + bandHeight / 2, Align::Center);
  }

  const int centre = plot.left + plot.width / 2;
  if (!subtitle_.text.empty()) {
    selectFont(cr, subtitle_.style.font.empty() ? defaultFont_ : subtitle_.style.font,
               subtitle_.style.size);
    setColour(cr, subtitle_.style.colour);
    drawText(cr, subtitle_.text, centre, plotBottom + 28, Align::Center);
  }
  if (!timeRangeStyle_.font.empty()) {
    // The range ends at the moment of rendering, so the same data drawn later shows later times.
    const std::time_t now = std::time(nullptr);
    const std::string text = localTimeText(now - static_cast<std::time_t>(timeRangeSeconds_)) +
                             " to " + localTimeText(now);
    selectFont(cr, timeRangeStyle_.font, timeRangeStyle_.size);
    setColour(cr, timeRangeStyle_.colour);
    drawText(cr, text, centre, plotBottom + 41, Align::Center);
  }
  if (!footer_.text.empty()) {
    selectFont(cr, footer_.style.font.empty() ? defaultFont_ : footer_.style.font,
               footer_.style.size);
    setColour(cr, footer_.style.colour);
    drawText(cr, footer_.text, plotRight, plotBottom + 43, Align::Right);
  }

  cairo_surface_flush(surface.get());
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface.get(),
      [](void* closure, const unsigned char* bytes, unsigned int length) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
        out->insert(out->end(), bytes, bytes + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png_);
  if (status != CAIRO_STATUS_SUCCESS) {
    lastError_ =
        std::string("cairo_surface_write_to_png_stream: ") + cairo_status_to_string(status);
    // Drops a partly written image, so callers do not receive a truncated PNG.
    png_.clear();
  }
  return png_;
}

}  // namespace brellix::corvane::performance
