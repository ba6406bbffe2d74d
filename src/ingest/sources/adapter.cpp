/*
 * Converts the records reported to the window to and from JSON. Each record has one constexpr
 * table pairing keys with member pointers; to_json writes through it and from_json reads through
 * the same table, so a key changed there changes in both directions. Failed reads all leave
 * through readOrThrow as nlohmann exceptions.
 */
#include "ingest/sources/adapter.h"

#include <string>

#include "base/json_fields.h"

namespace velto::ingest::sources {
namespace {

using Json = nlohmann::ordered_json;

// The window's keys of each record, in the order they are written.
constexpr json::Fields kInstallationFields{
    json::Field{"displayName", &Installation::DisplayName},
    json::Field{"appPath", &Installation::AppPath},
    json::Field{"version", &Installation::Version},
    json::Field{"pluginDir", &Installation::PluginDir},
};
// Status here is this namespace's window record, not the result type the session code returns. The
// peaks spell out kNever only because the style argument comes after it.
constexpr json::Fields kStatusFields{
    json::Field{"state", &Status::State},
    json::Field{"sourceConnected", &Status::SourceConnected},
    json::Field{"width", &Status::Width},
    json::Field{"height", &Status::Height},
    json::Field{"scaled", &Status::Scaled},
    json::Field{"fpsLabel", &Status::FpsLabel},
    json::Field{"videoKbps", &Status::VideoKbps},
    json::Field{"audioKbps", &Status::AudioKbps},
    json::Field{"framesDropped", &Status::FramesDropped},
    json::Field{"audioPeakL", &Status::AudioPeakL, json::Omit::kNever, json::Style::kShortestFloat},
    json::Field{"audioPeakR", &Status::AudioPeakR, json::Omit::kNever, json::Style::kShortestFloat},
    json::Field{"lastError", &Status::LastError, json::Omit::kWhenEmpty},
    json::Field{"endedReason", &Status::EndedReason, json::Omit::kWhenEmpty},
};
// Describes the SourceFormat of this namespace, which carries a rate label, not the one in
// velto::ingest with a numeric frame rate.
constexpr json::Fields kSourceFormatFields{
    json::Field{"width", &SourceFormat::Width},
    json::Field{"height", &SourceFormat::Height},
    json::Field{"fpsLabel", &SourceFormat::FpsLabel},
};
constexpr json::Fields kSourceListItemFields{
    json::Field{"id", &SourceListItem::ID},
    json::Field{"displayName", &SourceListItem::DisplayName},
    json::Field{"vendor", &SourceListItem::Vendor},
    json::Field{"active", &SourceListItem::Active},
    json::Field{"requiresPlugin", &SourceListItem::RequiresPlugin},
    json::Field{"pluginGroup", &SourceListItem::PluginGroup},
    json::Field{"readiness", &SourceListItem::Readiness},
};

// nlohmann's decoding contract: a value of the wrong type is its type_error.
template <typename Rec, typename Table>
void readOrThrow(const Json& j, Rec& v, const Table& fields) {
  // 302 is nlohmann's id for a type mismatch, so callers can handle a failed table read like one
  // of the library's own conversion errors.
  if (auto read = fields.Read(j, v); !read) throw Json::type_error::create(302, read.error().Message(), &j);
}

}  // namespace

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of their records. Moved into the unnamed namespace, they would no longer match the header's
// declarations.
void to_json(Json& j, const Installation& v) {
  j = kInstallationFields.Write(v);
}
void from_json(const Json& j, Installation& v) {
  readOrThrow(j, v, kInstallationFields);
}
void to_json(Json& j, const Status& v) {
  j = kStatusFields.Write(v);
}
void from_json(const Json& j, Status& v) {
  readOrThrow(j, v, kStatusFields);
}
void to_json(Json& j, const SourceFormat& v) {
  j = kSourceFormatFields.Write(v);
}
void from_json(const Json& j, SourceFormat& v) {
  readOrThrow(j, v, kSourceFormatFields);
}
void to_json(Json& j, const SourceListItem& v) {
  j = kSourceListItemFields.Write(v);
}
// Reads into the record it is given, so a fresh item read from an object with only "id" keeps
// Active and RequiresPlugin false.
void from_json(const Json& j, SourceListItem& v) {
  readOrThrow(j, v, kSourceListItemFields);
}

}  // namespace velto::ingest::sources
