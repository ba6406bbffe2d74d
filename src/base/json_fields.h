// Records mapped to JSON through one table of their fields: each record names its fields once
// (JSON key and member, in the order they are written), and the same table writes the record and
// reads it back. Reading is tolerant in one exact way: fields are read in table order, an absent
// key or JSON null keeps the member's value, and the first value of another type stops the read
// with "cannot decode <json type> into field <key> of type <want>", the fields before it keeping
// their new values (stored settings files of users rely on this). Tables are constants; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::json {

// When a field is left out of the written JSON.
enum class Omit {
  kNever,
  kWhenEmpty,  // zero numbers, empty strings and maps
};

// How a field's value is written when not as the plain JSON value of its member.
enum class Style {
  kPlain,
  kShortestFloat,  // a float with the digits it needs (0.1, not 0.10000000149011612)
};

template <typename Rec, typename T>
struct Field {
  std::string_view key;
  T Rec::*member;
  Omit omit = Omit::kNever;
  Style style = Style::kPlain;
};

// Spelled out because clang before 17 does not deduce an aggregate's template arguments.
template <typename Rec, typename T>
Field(std::string_view, T Rec::*) -> Field<Rec, T>;
template <typename Rec, typename T>
Field(std::string_view, T Rec::*, Omit) -> Field<Rec, T>;
template <typename Rec, typename T>
Field(std::string_view, T Rec::*, Omit, Style) -> Field<Rec, T>;

template <typename Rec, typename... T>
class Fields {
 public:
  constexpr explicit Fields(Field<Rec, T>... fields) : fields_(fields...) {}

  // The record as a JSON object with the table's keys in table order.
  template <typename J = nlohmann::ordered_json>
  J Write(const Rec& rec) const {
    J j = J::object();
    std::apply([&](const auto&... f) { (put(j, rec, f), ...); }, fields_);
    return j;
  }

  // Reads the members of rec from the JSON object obj (see the header for the rules).
  template <typename J>
  Status Read(const J& obj, Rec& rec) const {
    Status status;
    std::apply([&](const auto&... f) { (void)(take(obj, rec, f, status) && ...); }, fields_);
    return status;
  }

 private:
  template <typename J, typename V>
  static void put(J& j, const Rec& rec, const Field<Rec, V>& f) {
    const V& v = rec.*f.member;
    if (f.omit == Omit::kWhenEmpty && empty(v)) return;
    if constexpr (std::is_floating_point_v<V>) {
      if (f.style == Style::kShortestFloat) {
        j[std::string(f.key)] = J::parse(fmt::format("{}", v));
        return;
      }
    }
    j[std::string(f.key)] = v;
  }

  template <typename V>
  static bool empty(const V& v) {
    if constexpr (std::is_arithmetic_v<V>) {
      return v == V{};
    } else {
      return v.empty();
    }
  }

  // False once the read has stopped.
  template <typename J, typename V>
  static bool take(const J& obj, Rec& rec, const Field<Rec, V>& f, Status& status) {
    const auto it = obj.find(f.key);
    if (it == obj.end() || it->is_null()) return true;
    const std::string key(f.key);
    if (auto bad = decode(*it, rec.*f.member, key)) {
      status = std::move(*bad);
      return false;
    }
    return true;
  }

  template <typename J>
  static Error mismatch(std::string_view key, const J& v, std::string_view want) {
    return Error(fmt::format("cannot decode {} into field {} of type {}", v.type_name(), key, want));
  }

  // Stores v in out, or says why it cannot.
  template <typename J, typename V>
  static std::optional<Error> decode(const J& v, V& out, const std::string& key) {
    if constexpr (std::is_same_v<V, bool>) {
      if (!v.is_boolean()) return mismatch(key, v, "boolean");
      out = v.template get<bool>();
    } else if constexpr (std::is_integral_v<V>) {
      if (!v.is_number_integer()) return mismatch(key, v, "integer");
      const bool fits = v.is_number_unsigned()
                            ? v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<V>::max())
                            : v.template get<int64_t>() >= std::numeric_limits<V>::min() &&
                                  v.template get<int64_t>() <= std::numeric_limits<V>::max();
      if (!fits) return mismatch(key, v, "integer");
      out = v.template get<V>();
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!v.is_number()) return mismatch(key, v, "number");
      out = v.template get<V>();
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!v.is_string()) return mismatch(key, v, "string");
      out = v.template get<std::string>();
    } else if constexpr (std::is_same_v<V, std::map<std::string, typename V::mapped_type>>) {
      if (!v.is_object()) return mismatch(key, v, "object");
      for (const auto& [k, item] : v.items()) {
        // Entries before a bad one are kept, as fields before a bad field are.
        typename V::mapped_type entry{};
        if (auto bad = decode(item, entry, key + "." + k)) return bad;
        out[k] = std::move(entry);
      }
    } else {
      static_assert(sizeof(V) == 0, "no JSON mapping for this member type");
    }
    return std::nullopt;
  }

  std::tuple<Field<Rec, T>...> fields_;
};

}  // namespace velto::json
