/*
 * Checks SDI input settings and writes them out as a GStreamer launch description. Validate has to
 * come first: DeckLinkLaunch pastes the strings into the text as they are, and the nick check
 * keeps out spaces, quotes and exclamation marks that the launch parser would read as syntax. The
 * description is a chain from the video source through the tee to the video and preview sinks,
 * followed by a separate audio chain when channels are wanted.
 */
#include "ingest/capture/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>

#include "base/format.h"

namespace velto::ingest::capture {
namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Every driver nick: 1 to 20 lower-case letters, digits or hyphens.
bool usableNick(const std::string& s) {
  static const std::regex nick("^[a-z0-9-]{1,20}$");
  return std::regex_match(s, nick);
}

constexpr std::array<std::string_view, 5> kColorSpaces = {"", "default", "bt601", "bt709", "bt2020"};

}  // namespace

DeckLinkConfig DeckLinkConfig::From(const settings::DeckLinkInputSettings& s) {
  // Filled by position, so the order here has to match the member order of DeckLinkConfig.
  return {s.DeviceNumber, s.Connection, s.AudioConnection, s.Mode, s.PixelFormat, s.ColorSpace, s.Channels,
          s.ScaleToHD};
}

Status DeckLinkConfig::Validate() const {
  if (DeviceNumber < 0) return Error(fmt::format("capture settings: device number {}", DeviceNumber));
  if (!blank(Connection) && !usableNick(Connection))
    return Error(fmt::format("capture settings: unusable connection {}", Quote(Connection)));
  if (!blank(AudioConnection) && !usableNick(AudioConnection))
    return Error(fmt::format("capture settings: unusable audio connection {}", Quote(AudioConnection)));
  // The card's automatic detection only serves its own preview: a stream captured in automatic
  // mode would go out in the card's default NTSC format.
  if (blank(Mode) || Mode == "auto") {
    return Error(
        "capture settings: pick the source resolution - the card's automatic detection does not reach the "
        "encoder");
  }
  if (!usableNick(Mode)) return Error(fmt::format("capture settings: unusable mode {}", Quote(Mode)));
  if (!blank(PixelFormat) && !usableNick(PixelFormat))
    return Error(fmt::format("capture settings: unusable pixel format {}", Quote(PixelFormat)));
  // Compared exactly: unlike the optional nicks above, a value made of spaces alone is refused.
  if (std::find(kColorSpaces.begin(), kColorSpaces.end(), ColorSpace) == kColorSpaces.end())
    return Error(fmt::format("capture settings: unknown colour space {}", Quote(ColorSpace)));
  if (Channels != 0 && Channels != 2 && Channels != 8 && Channels != 16)
    return Error(fmt::format("capture settings: {} audio channels", Channels));
  return Ok();
}

// GStreamer's own colour numbers, always limited range (2).
std::string DeckLinkConfig::Colorimetry() const {
  // The mode decides the last number: one starting with ntsc gives 2:4:16:4, any other, such as
  // pal, gives 2:4:16:3.
  if (ColorSpace == "bt601") return fmt::format("2:4:16:{}", Mode.starts_with("ntsc") ? 4 : 3);
  if (ColorSpace == "bt709") return "2:3:5:1";
  if (ColorSpace == "bt2020") return "2:6:13:7";
  return "";
}

std::string CaptureBranches(bool scaleToHD) {
  std::string launch = "! tee name=vt ";
  // The card is never held up: small leaky queues, sinks that keep only the newest samples.
  launch +=
      "vt. ! queue max-size-buffers=4 max-size-bytes=0 max-size-time=0 leaky=downstream ! videoconvertscale "
      "n-threads=0 ! video/x-raw,format=BGRA";
  // The ranges leave room for smaller pictures, while 3840x2160 comes down to 1920x1080; the step
  // of 2 keeps width and height even.
  if (scaleToHD) launch += ",width=(int)[2,1920,2],height=(int)[2,1080,2],pixel-aspect-ratio=(fraction)1/1";
  launch += " ! appsink name=vsink emit-signals=false sync=false max-buffers=2 drop=true ";
  // The rate is cut before scaling and JPEG encoding, so those run for five pictures a second
  // instead of for every one.
  launch +=
      "vt. ! queue max-size-buffers=1 leaky=downstream ! videorate ! video/x-raw,framerate=5/1 ! videoscale "
      "n-threads=0 ! video/x-raw,width=480,height=270 ! videoconvert ! jpegenc quality=70 ! appsink name=psink "
      "emit-signals=false sync=false max-buffers=1 drop=true ";
  return launch;
}

std::string AudioBranch() {
  return "! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! queue "
         "max-size-buffers=8 leaky=downstream ! appsink name=asink emit-signals=false sync=false ";
}

std::string DeckLinkLaunch(const DeckLinkConfig& c) {
  const auto orAuto = [](const std::string& v) { return blank(v) ? std::string("auto") : v; };
  // Mode goes in without a fallback to auto, since Validate has refused a blank one.
  std::string launch = fmt::format("decklinkvideosrc name=vsrc device-number={} connection={} mode={} video-format={} ",
                                   c.DeviceNumber, orAuto(c.Connection), c.Mode, orAuto(c.PixelFormat));
  // For bt709 this adds a capssetter with colorimetry=2:3:5:1, which relabels the caps and leaves
  // the pixels alone.
  if (const std::string colorimetry = c.Colorimetry(); !colorimetry.empty())
    launch += fmt::format("! capssetter caps=\"video/x-raw,colorimetry={}\" ", colorimetry);
  launch += CaptureBranches(c.ScaleToHD);
  // With 0 channels the description has no asrc and no asink. The video part ends in a space and
  // without a link, so this text starts a new chain.
  if (c.Channels > 0) {
    launch += fmt::format("decklinkaudiosrc name=asrc device-number={} connection={} channels={} ", c.DeviceNumber,
                          orAuto(c.AudioConnection), c.Channels);
    launch += AudioBranch();
  }
  return launch;
}

Status ValidateCaptureInput(const settings::DeckLinkInputSettings& s) {
  return DeckLinkConfig::From(s).Validate();
}

}  // namespace velto::ingest::capture
