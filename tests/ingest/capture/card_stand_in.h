// A stand-in for a DeckLink card in a capture launch description: the two card sources are
// replaced by live test sources of the same names that deliver what the card would for the
// configured mode (size, rate, pixel aspect, pixel format) and channel count, everything after
// them stays as the capture built it. For tests and benchmarks on machines without a card.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <regex>
#include <string>

namespace velto::ingest::capture::testing {

struct CardPicture {
  std::string pattern = "smpte";  // videotestsrc pattern ("blue", "ball", ...)
  std::string extra;              // more videotestsrc properties, e.g. "num-buffers=10"
};

struct ModeFormat {
  int width = 0, height = 0, fpsNum = 0, fpsDen = 1, parN = 1, parD = 1;
};

// What a card delivers in the mode of this nick; width 0 for a nick it does not know.
inline ModeFormat FormatOfMode(const std::string& mode) {
  if (mode == "pal-p") return {720, 576, 25, 1, 12, 11};
  if (mode == "ntsc-p") return {720, 486, 30000, 1001, 10, 11};
  static const std::regex hd(R"(^(2kdci|4kdci|8kdci|8k|1556|\d+x\d+|\d+)p(\d+)$)");
  std::smatch m;
  if (!std::regex_match(mode, m, hd)) return {};
  ModeFormat f;
  const std::string size = m[1], rate = m[2];
  if (size == "2kdci") f.width = 2048, f.height = 1080;
  else if (size == "4kdci") f.width = 4096, f.height = 2160;
  else if (size == "8kdci") f.width = 8192, f.height = 4320;
  else if (size == "8k") f.width = 7680, f.height = 4320;
  else if (size == "1556") f.width = 2048, f.height = 1556;
  else if (size == "720") f.width = 1280, f.height = 720;
  else if (size == "1080") f.width = 1920, f.height = 1080;
  else if (size == "2160") f.width = 3840, f.height = 2160;
  else if (std::sscanf(size.c_str(), "%dx%d", &f.width, &f.height) != 2) return {};
  if (rate == "2398") f.fpsNum = 24000, f.fpsDen = 1001;
  else if (rate == "2997") f.fpsNum = 30000, f.fpsDen = 1001;
  else if (rate == "5994") f.fpsNum = 60000, f.fpsDen = 1001;
  else f.fpsNum = std::stoi(rate);
  return f;
}

// The launch with decklinkvideosrc and decklinkaudiosrc replaced; unchanged when the mode is
// unknown (it then fails as the card's element would).
inline std::string CardStandIn(const std::string& launch, const CardPicture& picture = {}) {
  static const std::regex vsrc(
      R"(decklinkvideosrc name=vsrc device-number=\S+ connection=\S+ mode=(\S+) video-format=(\S+) )");
  static const std::regex asrc(R"(decklinkaudiosrc name=asrc device-number=\S+ connection=\S+ channels=(\d+) )");
  std::string out = launch;
  std::smatch m;
  if (std::regex_search(launch, m, vsrc)) {
    const ModeFormat f = FormatOfMode(m[1]);
    if (f.width == 0) return launch;
    const std::string pixel = m[2];
    const char* format = pixel == "8bit-bgra" ? "BGRA" : pixel == "8bit-argb" ? "ARGB" : pixel == "10bit-yuv" ? "v210" : "UYVY";
    out = std::regex_replace(
        out, vsrc,
        fmt::format("videotestsrc name=vsrc is-live=true pattern={} {} ! video/x-raw,format={},width={},height={},"
                    "framerate={}/{},pixel-aspect-ratio={}/{},interlace-mode=progressive ",
                    picture.pattern, picture.extra, format, f.width, f.height, f.fpsNum, f.fpsDen, f.parN, f.parD),
        std::regex_constants::format_first_only);
  }
  if (std::regex_search(out, m, asrc)) {
    out = std::regex_replace(out, asrc,
                             fmt::format("audiotestsrc name=asrc is-live=true wave=sine freq=440 volume=0.3 "
                                         "samplesperbuffer=480 ! audio/x-raw,format=S32LE,rate=48000,channels={},"
                                         "layout=interleaved ",
                                         std::string(m[1])),
                             std::regex_constants::format_first_only);
  }
  return out;
}

}  // namespace velto::ingest::capture::testing
