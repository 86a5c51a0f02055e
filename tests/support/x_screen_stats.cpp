// Reads what an X screen shows, for the end-to-end tests that must see the
// windows really painted (a page that loads can still leave its window
// black). Prints one JSON line about the root window's pixels inside the
// given rectangle: {"pixels", "nonBlack", "colours"} (distinct colours,
// counted up to 4096).
//
//   x_screen_stats DISPLAY X Y WIDTH HEIGHT

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: x_screen_stats DISPLAY X Y WIDTH HEIGHT\n");
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "x_screen_stats: cannot open the display %s\n", argv[1]);
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const auto x = static_cast<std::int16_t>(std::atoi(argv[2]));
  const auto y = static_cast<std::int16_t>(std::atoi(argv[3]));
  const auto width = static_cast<std::uint16_t>(std::atoi(argv[4]));
  const auto height = static_cast<std::uint16_t>(std::atoi(argv[5]));
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, width, height, ~0u),
      nullptr);
  if (image == nullptr || screen->root_depth < 24) {
    std::fprintf(stderr, "x_screen_stats: cannot read the screen\n");
    return 1;
  }
  // 24-bit screens hold 32 bits a pixel in Z format.
  const std::uint8_t* data = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  long non_black = 0;
  std::unordered_set<std::uint32_t> colours;
  for (int at = 0; at + 4 <= length; at += 4) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, data + at, 4);
    pixel &= 0xFFFFFF;
    if (pixel != 0) ++non_black;
    if (colours.size() < 4096) colours.insert(pixel);
  }
  std::printf("{\"pixels\":%d,\"nonBlack\":%ld,\"colours\":%zu}\n", length / 4, non_black, colours.size());
  std::free(image);
  xcb_disconnect(connection);
  return 0;
}
