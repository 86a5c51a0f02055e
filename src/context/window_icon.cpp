#include <algorithm>
#include <cmath>

#include "context/context.h"

namespace velmora::context {
namespace {

// Coverage of a pixel by a shape given as a signed distance (negative
// inside), with one pixel of soft edge.
double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

double rounded_square_distance(double x, double y, double half, double radius) {
  const double qx = std::abs(x) - (half - radius);
  const double qy = std::abs(y) - (half - radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

// The product mark: a V of white strokes on the brand red, drawn rather than
// stored so that the context stays free of binary files.
WindowIcon default_window_icon() {
  constexpr int kSize = 32;
  WindowIcon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.resize(static_cast<std::size_t>(kSize) * kSize * 4);
  for (int row = 0; row < kSize; ++row) {
    for (int column = 0; column < kSize; ++column) {
      const double x = column + 0.5;
      const double y = row + 0.5;
      const double square = coverage(rounded_square_distance(x - 16, y - 16, 15.5, 7));
      const double stroke =
          coverage(std::min(segment_distance(x, y, 9, 10, 16, 23), segment_distance(x, y, 16, 23, 23, 10)) - 1.75);
      // Brand red (#ff3650) warming towards the bottom.
      const double warm = row / double(kSize - 1);
      const double red = 255;
      const double green = 54 + 40 * warm;
      const double blue = 80 - 20 * warm;
      auto* pixel = &icon.rgba[(static_cast<std::size_t>(row) * kSize + column) * 4];
      pixel[0] = static_cast<std::uint8_t>(std::lround(red + (255 - red) * stroke));
      pixel[1] = static_cast<std::uint8_t>(std::lround(green + (255 - green) * stroke));
      pixel[2] = static_cast<std::uint8_t>(std::lround(blue + (255 - blue) * stroke));
      pixel[3] = static_cast<std::uint8_t>(std::lround(255 * square));
    }
  }
  return icon;
}

}  // namespace velmora::context
