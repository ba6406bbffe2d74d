// Records of SDI discovery that travel to the window as JSON: a capture device and the modes it
// can capture. Plain values, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::types {

struct DeckLinkMode {
  std::string Label;  // for people: "1080p 29.97", "2K DCI 24", "UHD 25"
  std::string Mode;   // the capture element's mode nick: "1080p2997", "2kdcip24", "2160p25"

  bool operator==(const DeckLinkMode&) const = default;
};

struct DeckLinkDevice {
  int Number = 0;  // position in the list, the capture element's device number
  std::string Name;
  std::vector<DeckLinkMode> Modes;  // in display order

  bool operator==(const DeckLinkDevice&) const = default;
};

// JSON keys "label", "mode" and "number", "name", "modes".
void to_json(nlohmann::ordered_json& j, const DeckLinkMode& v);
void to_json(nlohmann::ordered_json& j, const DeckLinkDevice& v);

}  // namespace velto::types
