#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A line chart of a counter's recent values with a smoothed trend, titles and a time-range
// note, rendered to PNG bytes in memory. The builder only stores its settings; the drawing
// happens in renderPng. One thread at a time may use a builder; builders share nothing.
//
// Colours are 0xRRGGBB. Font lists are ";"-separated file names as the alert writer gives them
// ("arial.ttf;tahoma.ttf"); a name ending in "bd.ttf" selects a bold face. Sizes are points.
namespace brellix::corvane::performance {

class PerformanceChart {
 public:
  struct TextStyle {
    std::string font;  // empty: the element is not drawn (where that applies)
    double size = 0;
    std::uint32_t colour = 0;
  };
  struct PlotArea {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
  };

  PerformanceChart();
  ~PerformanceChart();
  PerformanceChart(const PerformanceChart&) = delete;
  PerformanceChart& operator=(const PerformanceChart&) = delete;

  void setSize(int width, int height, std::uint32_t backgroundColour);
  void setPlotAreaColors(std::uint32_t gridColour, std::uint32_t backgroundColour);
  void setLineStyle(std::uint32_t colour, int symbolSize);
  void setAxisStyle(int width, std::uint32_t colour);
  void setTrendLine(bool enabled, std::uint32_t colour, int width);
  void setDefaultFont(const std::string& fontList);
  void setTitle(const std::string& text, const std::string& font, double size, std::uint32_t colour,
                std::uint32_t backgroundColour);
  void setSubtitle(const std::string& text, const std::string& font, double size,
                   std::uint32_t colour);
  void setFooter(const std::string& text, const std::string& font, double size,
                 std::uint32_t colour);
  void setTimeRange(const std::string& font, double size, std::uint32_t colour,
                    std::int64_t periodSeconds);
  void setDataLabelStyle(const std::string& font, double size, std::uint32_t colour);
  void setAxisLabelStyle(const std::string& font, double size, std::uint32_t colour);
  // Value labels show n decimals; without this call they show the value as it is.
  void setLabelDecimals(int decimals);
  // Without copying, the caller keeps `values` alive until renderPng returns. With copying the
  // builder keeps its own array, in reverse order. Sets the plot area, so call setSize first.
  void setData(const double* values, std::size_t count, bool copy);

  // Draws the chart and returns its PNG bytes, valid until the next renderPng or the
  // builder's destruction. Empty when drawing failed (the reason is in lastError()).
  std::span<const std::uint8_t> renderPng();
  const std::string& lastError() const { return lastError_; }

  const PlotArea& plotArea() const { return plotArea_; }

  // Layout rules, exposed for the alert writer's tests.
  // Every n-th x label is drawn; 1 draws all.
  static std::size_t xLabelStep(std::size_t count);
  // Indexes of the values that carry a value label.
  static std::vector<std::size_t> valueLabelIndexes(std::span<const double> values);
  // Data symbols are drawn for this many values at most.
  static constexpr std::size_t kMaxValuesWithSymbols = 60;
  // Locally weighted linear regression (LOWESS) of y over x = 0, 1, ...: each point is fitted
  // from the nearest ceil(smoothness * n) points with tricube weights; no robustness passes.
  static std::vector<double> lowess(std::span<const double> values, double smoothness);

 private:
  struct Title {
    std::string text;
    TextStyle style;
    std::uint32_t backgroundColour = 0;
  };
  struct Text {
    std::string text;
    TextStyle style;
  };

  std::span<const double> values() const;
  std::string formatValueLabel(double value) const;

  int width_ = 0;
  int height_ = 0;
  std::uint32_t backgroundColour_ = 0;
  std::uint32_t gridColour_ = 0;
  std::uint32_t plotBackgroundColour_ = 0;
  std::uint32_t lineColour_ = 0;
  int symbolSize_ = 0;
  int axisWidth_ = 0;
  std::uint32_t axisColour_ = 0;
  bool trendEnabled_ = false;
  std::uint32_t trendColour_ = 0;
  int trendWidth_ = 0;
  std::string defaultFont_ = "arial.ttf";
  Title title_;
  Text subtitle_;
  Text footer_;
  TextStyle timeRangeStyle_;
  std::int64_t timeRangeSeconds_ = 0;
  TextStyle dataLabelStyle_;
  TextStyle axisLabelStyle_;
  int labelDecimals_ = -1;  // -1: "{value}", the value as it is
  const double* externalValues_ = nullptr;
  std::size_t valueCount_ = 0;
  std::vector<double> ownValues_;
  bool ownsValues_ = false;
  PlotArea plotArea_;
  std::vector<std::uint8_t> png_;
  std::string lastError_;
};

}  // namespace brellix::corvane::performance
