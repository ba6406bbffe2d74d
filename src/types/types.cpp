/*
 * Writes the discovery records as JSON with the keys in the order given; a device's modes convert
 * through the DeckLinkMode overload.
 */
#include "types/types.h"

namespace velto::types {

void to_json(nlohmann::ordered_json& j, const DeckLinkMode& v) {
  j = nlohmann::ordered_json{{"label", v.Label}, {"mode", v.Mode}};
}

void to_json(nlohmann::ordered_json& j, const DeckLinkDevice& v) {
  j = nlohmann::ordered_json{{"number", v.Number}, {"name", v.Name}, {"modes", v.Modes}};
}

}  // namespace velto::types
