// Writes a "vendor.dat" for the build and for tests:
//   velmora_vendor_dat OUTPUT [--vendor=V] [--track=T] [--feed=URL] [--endpoint=URL]
// Values not given are the program's defaults.

#include <fstream>
#include <iostream>
#include <string_view>

#include "channel/channel.h"

int main(int argc, char** argv) {
  using namespace velmora::channel;
  if (argc < 2) {
    std::cerr << "usage: velmora_vendor_dat OUTPUT [--vendor=V] [--track=T] [--feed=URL] [--endpoint=URL]\n";
    return 2;
  }
  ChannelConfig config = default_channel_config();
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto take = [&argument](std::string_view option, std::string& field) {
      if (argument.substr(0, option.size()) != option) return false;
      field = argument.substr(option.size());
      return true;
    };
    if (!take("--vendor=", config.build_vendor) && !take("--track=", config.update_track) &&
        !take("--feed=", config.release_feed_url) && !take("--endpoint=", config.update_endpoint_url)) {
      std::cerr << "velmora_vendor_dat: unknown argument " << argument << "\n";
      return 2;
    }
  }
  auto payload = encode_channel_payload(config);
  auto file = payload.has_value() ? build_vendor_dat(payload.value()) : Result<std::vector<std::uint8_t>>(payload.error());
  // The reader's own checks, so the build never ships a file the program refuses.
  if (file.has_value()) {
    if (auto check = decode_vendor_dat(file.value()); !check.has_value()) file = check.error();
  }
  if (!file.has_value()) {
    std::cerr << "velmora_vendor_dat: " << file.error().message << "\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.value().data()), static_cast<std::streamsize>(file.value().size()));
  if (!out) {
    std::cerr << "velmora_vendor_dat: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
