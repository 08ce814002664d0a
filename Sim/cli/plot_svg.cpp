// Draws the motion plot as one SVG document with no scripts and no fonts of its own: four
// panels over a shared time axis (X position, X rate, Y position, Y rate), the end switches'
// engaged spans shaded behind the axis they bound, and the start line's rise as a dashed line.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plot.h"

namespace vboard::cli {

namespace {

constexpr double kWidth = 1000, kLeft = 90, kRight = 30, kTop = 124;
constexpr double kPanelH = 140, kGap = 50, kBottom = 52;
constexpr double kPlotW = kWidth - kLeft - kRight;

const char kPositionColour[] = "#1f4e9c";
const char kRateColour[] = "#b03a2e";
const char kStartColour[] = "#2a8c3f";

// One end switch as the plot shades it.
struct Shade {
  const std::vector<Span> *spans;
  const char *colour;
  const char *label;
};

struct Series {
  std::vector<double> t;  // seconds
  std::vector<double> v;
};

// One panel: a heading above it, a unit label along its left side, a line and the shading.
struct Panel {
  std::string heading;
  std::string unit;
  Series series;
  const char *colour;
  std::vector<Shade> shades;
  bool zero_based;  // rates start at 0; positions take whatever range they need
};

std::string fmt(const char *f, double a) {
  char b[256];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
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
      default:
        out += c;
    }
  }
  return out;
}

// The smallest of 1, 2, 5 times a power of ten that is at least `raw`.
double nice_step(double raw) {
  if (raw <= 0) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw * (1 - 1e-9)) return m * p;
  }
  return 10 * p;
}

// Decimals a tick label needs for ticks `step` apart.
int decimals(double step) {
  return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

std::string tick_label(double v, double step) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals(step), std::fabs(v) < step * 1e-6 ? 0.0 : v);
  return b;
}

// Polyline points in tenths of a pixel, leaving out the middle of horizontal runs (a resting
// axis or a steady rate), which is most of a typical run.
std::string points(const std::vector<double> &px, const std::vector<double> &py) {
  std::vector<long> x(px.size()), y(py.size());
  for (size_t i = 0; i < px.size(); ++i) {
    x[i] = std::lround(px[i] * 10);
    y[i] = std::lround(py[i] * 10);
  }
  std::string out;
  char b[48];
  for (size_t i = 0; i < x.size(); ++i) {
    if (i > 0 && i + 1 < x.size() && y[i - 1] == y[i] && y[i + 1] == y[i]) continue;
    std::snprintf(b, sizeof b, "%s%.1f,%.1f", out.empty() ? "" : " ",
                  static_cast<double>(x[i]) / 10, static_cast<double>(y[i]) / 10);
    out += b;
  }
  return out;
}

class Drawing {
 public:
  Drawing(double end_s, double height) : end_s_(std::max(end_s, 1e-3)) {
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt("%.0f", kWidth) +
            "\" height=\"" + fmt("%.0f", height) + "\" viewBox=\"0 0 " + fmt("%.0f", kWidth) + " " +
            fmt("%.0f", height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    rect(0, 0, kWidth, height, "#ffffff", "");
    time_step_ = nice_step(end_s_ / 10);
  }

  double x_of(double s) const { return kLeft + kPlotW * s / end_s_; }
  double time_step() const { return time_step_; }

  void rect(double x, double y, double w, double h, const char *fill, const char *extra) {
    out_ += "<rect x=\"" + fmt("%.1f", x) + "\" y=\"" + fmt("%.1f", y) + "\" width=\"" +
            fmt("%.1f", w) + "\" height=\"" + fmt("%.1f", h) + "\" fill=\"" + fill + "\"" + extra +
            "/>\n";
  }
  void line(double x1, double y1, double x2, double y2, const char *stroke, const char *extra) {
    out_ += "<line x1=\"" + fmt("%.1f", x1) + "\" y1=\"" + fmt("%.1f", y1) + "\" x2=\"" +
            fmt("%.1f", x2) + "\" y2=\"" + fmt("%.1f", y2) + "\" stroke=\"" + stroke + "\"" +
            extra + "/>\n";
  }
  void text(double x, double y, const std::string &s, const char *extra) {
    out_ += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + fmt("%.1f", y) + "\"" + extra + ">" +
            escape(s) + "</text>\n";
  }
  void polyline(const std::string &pts, const char *stroke) {
    out_ += std::string("<polyline fill=\"none\" stroke=\"") + stroke +
            "\" stroke-width=\"1.4\" stroke-linejoin=\"round\" points=\"" + pts + "\"/>\n";
  }

  void panel(const Panel &p, double top, const MotionTrace &trace, bool last);
  std::string finish() { return out_ + "</svg>\n"; }

 private:
  double end_s_;
  double time_step_;
  std::string out_;
};

void Drawing::panel(const Panel &p, double top, const MotionTrace &trace, bool last) {
  const double bottom = top + kPanelH, right = kLeft + kPlotW;
  const double s_per_ps = 1.0 / static_cast<double>(kPicosPerSecond);

  // Value range: a rate from 0, a position around everything it reached (and 0); at least a
  // few units, so that a resting axis shows as a flat line and not as noise.
  double lo = 0, hi = 0;
  for (double v : p.series.v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double least = p.zero_based ? 100 : 10;
  if (hi - lo < least) {
    if (p.zero_based) {
      hi = least;
    } else {
      const double mid = (lo + hi) / 2;
      lo = mid - least / 2;
      hi = mid + least / 2;
    }
  } else if (p.zero_based) {
    hi *= 1.05;
  }
  const double step = std::max(nice_step((hi - lo) / 4), 1.0);
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  auto y_of = [&](double v) { return bottom - kPanelH * (v - lo) / (hi - lo); };

  for (const Shade &s : p.shades) {
    for (const Span &span : *s.spans) {
      const double x0 = x_of(static_cast<double>(span.from) * s_per_ps);
      const double x1 = x_of(static_cast<double>(span.to) * s_per_ps);
      rect(x0, top, std::max(x1 - x0, 1.0), kPanelH, s.colour, " fill-opacity=\"0.35\"");
    }
  }

  // Ticks by index, not by adding up steps, so that rounding never loses the last one.
  for (int i = 0; lo + i * step <= hi + step * 1e-6; ++i) {
    const double v = lo + i * step;
    const double y = y_of(v);
    const bool zero = std::fabs(v) < step * 1e-6;
    line(kLeft, y, right, y, zero ? "#999999" : "#e4e4e4", "");
    line(kLeft - 4, y, kLeft, y, "#444444", "");
    text(kLeft - 7, y + 4, tick_label(v, step), " text-anchor=\"end\"");
  }
  const double ts = time_step();
  for (int i = 0; i * ts <= end_s_ + ts * 1e-6; ++i) {
    const double t = i * ts;
    const double x = x_of(t);
    line(x, top, x, bottom, "#e4e4e4", "");
    line(x, bottom, x, bottom + 4, "#444444", "");
    text(x, bottom + 16, tick_label(t, ts), " text-anchor=\"middle\"");
  }
  if (trace.start_raised) {
    // The line rises a fraction of a millisecond after power-on, on top of the left frame, so
    // a triangle under the time axis points at it as well.
    const double x = x_of(static_cast<double>(trace.start_rise) * s_per_ps);
    line(x, top, x, bottom, kStartColour, " stroke-width=\"1.5\" stroke-dasharray=\"5,3\"");
    out_ += "<polygon points=\"" + fmt("%.1f", x) + "," + fmt("%.1f", bottom + 1) + " " +
            fmt("%.1f", x - 4) + "," + fmt("%.1f", bottom + 8) + " " + fmt("%.1f", x + 4) + "," +
            fmt("%.1f", bottom + 8) + "\" fill=\"" + kStartColour + "\"/>\n";
  }

  std::vector<double> px, py;
  for (size_t i = 0; i < p.series.t.size(); ++i) {
    px.push_back(x_of(p.series.t[i]));
    py.push_back(y_of(p.series.v[i]));
  }
  polyline(points(px, py), p.colour);

  rect(kLeft, top, kPlotW, kPanelH, "none", " stroke=\"#444444\"");
  text(kLeft, top - 8, p.heading, " font-size=\"13\" font-weight=\"bold\"");
  const double cy = top + kPanelH / 2;
  text(24, cy, p.unit,
       (" text-anchor=\"middle\" transform=\"rotate(-90 24 " + fmt("%.1f", cy) + ")\"").c_str());
  if (last)
    text(kLeft + kPlotW / 2, bottom + 36, "time (s)",
         " text-anchor=\"middle\" font-size=\"12\" font-weight=\"bold\"");
}

Series position_series(const std::vector<StepEdge> &edges, Picos end, Picos bin) {
  Series s;
  s.t.push_back(0);
  s.v.push_back(0);
  const std::vector<int64_t> pos = position_per_bin(edges, end, bin);
  for (size_t k = 0; k < pos.size(); ++k) {
    const Picos t = std::min<Picos>((k + 1) * bin, end);
    s.t.push_back(static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
    s.v.push_back(static_cast<double>(pos[k]));
  }
  return s;
}

Series rate_series(const std::vector<StepEdge> &edges, Picos end, Picos bin) {
  Series s;
  const std::vector<double> rate = rate_per_bin(edges, end, bin);
  for (size_t k = 0; k < rate.size(); ++k) {
    const Picos from = k * bin, to = std::min<Picos>((k + 1) * bin, end);
    s.t.push_back(static_cast<double>(from + to) / 2 / static_cast<double>(kPicosPerSecond));
    s.v.push_back(rate[k]);
  }
  return s;
}

std::string position_heading(const char *axis, const std::vector<StepEdge> &edges) {
  int64_t pos = 0;
  for (const StepEdge &e : edges) pos += e.delta;
  char b[160];
  std::snprintf(b, sizeof b, "%s axis position: %zu pulses, ends at %+lld steps", axis,
                edges.size(), static_cast<long long>(pos));
  return b;
}

}  // namespace

std::string motion_svg(const MotionTrace &trace, const std::string &title,
                       const std::string &subtitle) {
  const Picos bin = plot_bin(trace.end);
  const double end_s = static_cast<double>(trace.end) / static_cast<double>(kPicosPerSecond);
  const double height = kTop + 4 * kPanelH + 3 * kGap + kBottom;

  const Shade forward{&trace.forward, "#f4a261", "forward limit PB9 engaged"};
  const Shade backward{&trace.backward, "#9d8df1", "backward limit PB0 engaged"};
  const Shade left{&trace.left, "#5fb3f0", "left limit PB8 engaged"};
  const Shade right{&trace.right, "#f27a9b", "right limit PB1 engaged"};
  const Panel panels[] = {
      {position_heading("X", trace.x) + " (PB6 step, PB13 direction)",
       "steps, + forward",
       position_series(trace.x, trace.end, bin),
       kPositionColour,
       {forward, backward},
       false},
      {"X axis pulse rate on PB6",
       "pulses/s",
       rate_series(trace.x, trace.end, bin),
       kRateColour,
       {forward, backward},
       true},
      {position_heading("Y", trace.y) + " (PB7 step, PB15 direction)",
       "steps, + left",
       position_series(trace.y, trace.end, bin),
       kPositionColour,
       {left, right},
       false},
      {"Y axis pulse rate on PB7",
       "pulses/s",
       rate_series(trace.y, trace.end, bin),
       kRateColour,
       {left, right},
       true},
  };

  Drawing d(end_s, height);
  d.text(kLeft, 24, title, " font-size=\"16\" font-weight=\"bold\"");
  d.text(kLeft, 42, subtitle, " font-size=\"11\" fill=\"#555555\"");

  // Legend: the four switches, the start line, and how the rate is averaged.
  double x = kLeft;
  const double ly = 60;
  for (const Shade *s : {&forward, &backward, &left, &right}) {
    d.rect(x, ly - 10, 12, 12, s->colour, " fill-opacity=\"0.6\"");
    d.text(x + 17, ly, s->label, "");
    x += 17 + 6.2 * static_cast<double>(std::string(s->label).size()) + 18;
  }
  const double ly2 = ly + 18;
  d.line(kLeft + 6, ly2 - 10, kLeft + 6, ly2 + 2, kStartColour,
         " stroke-width=\"1.5\" stroke-dasharray=\"5,3\"");
  d.text(kLeft + 17, ly2,
         trace.start_raised
             ? fmt("start line PB14 rises at %.6f s",
                   static_cast<double>(trace.start_rise) / static_cast<double>(kPicosPerSecond))
             : "start line PB14 never rose",
         "");
  d.text(kLeft, ly2 + 18,
         fmt("one point per %.0f ms; rate = mean of 1/(interval between rising edges) over each "
             "bin",
             static_cast<double>(bin) / static_cast<double>(ms(1))),
         " fill=\"#555555\"");

  for (size_t i = 0; i < 4; ++i)
    d.panel(panels[i], kTop + static_cast<double>(i) * (kPanelH + kGap), trace, i == 3);
  return d.finish();
}

}  // namespace vboard::cli
