// Typed binding of bound operations: decodes a JSON array of arguments into the C++ parameters of
// a callable and encodes its answer, so each operation is written as a plain typed function.
// Decoding failures become error values with the kind kInvalidArguments; nothing throws out.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::app {

using Json = nlohmann::ordered_json;

// An operation of the table: a JSON array of arguments in, a JSON answer or an error text out.
using Operation = std::function<Result<Json>(const Json& args)>;

inline constexpr ErrorKind kUnknownOperation{"unknown operation"};
inline constexpr ErrorKind kInvalidArguments{"invalid arguments"};

namespace binding {

// The nlohmann exception text without its "[json.exception.type_error.302] " tag.
std::string jsonErrorText(const std::exception& e);
// "string", "integer", "number", "boolean", "object", "array", "null".
std::string jsonTypeName(const Json& j);

// Where parseBounded met a value nested too deep: the key of the top-level object it lay under
// ("" when the top level is not an object).
struct DepthReport {
  bool tooDeep = false;
  std::string topKey;
};
// Parses text (throwing nlohmann's parse_error on a syntax error) with values nested deeper than
// maxDepth dropped while they are built and reported: the parser is iterative, but copying,
// writing out and comparing a value recurse, so a deep value from outside must never be kept.
Json parseBounded(std::string_view text, int maxDepth, DepthReport& report);

template <typename T>
struct isVector : std::false_type {};
template <typename T, typename A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<Result<T>> : std::true_type {};

template <typename T>
struct isStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// Records whose module provides ToJson/FromJson (found by argument-dependent lookup).
template <typename T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<Json>;
};
template <typename T>
concept HasFromJson = requires(const nlohmann::json& j, T& v) {
  { FromJson(j, v) } -> std::same_as<Result<void>>;
};

template <typename T>
Result<T> decode(const Json& j);

template <typename T>
std::string expectedName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (isVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <typename T>
Result<T> decode(const Json& j) {
  auto mismatch = [&]() {
    return Error(fmt::format("expected {}, got {}", expectedName<T>(), jsonTypeName(j)));
  };
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch();
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // A whole number within the parameter's range; 3.5 or 1e30 is refused rather than cut.
    if (j.is_number_unsigned()) {
      const auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Error("integer out of range");
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return Error("integer out of range");
      }
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      // The range is checked in double before any conversion: casting 1e30 first would be
      // undefined. Both bounds are powers of two, so exact as doubles.
      const double d = j.get<double>();
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hiExclusive = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      if (!(d >= lo && d < hiExclusive) || d != std::trunc(d)) {
        return Error(fmt::format("expected integer, got {}", j.dump()));
      }
      return static_cast<T>(d);
    }
    return mismatch();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return mismatch();
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch();
    return j.get<std::string>();
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array()) return mismatch();
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      auto item = decode<typename T::value_type>(j[i]);
      if (!item) return Error::Wrap(fmt::format("item {}: ", i + 1), std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (HasFromJson<T>) {
    if (!j.is_object()) return mismatch();
    T out{};  // decoded over the record's defaults
    try {
      if (auto r = FromJson(nlohmann::json(j), out); !r) return std::move(r).error();
    } catch (const std::exception& e) {
      return Error(jsonErrorText(e));
    }
    return out;
  } else {
    if (!j.is_object() && !isStringMap<T>::value) return mismatch();
    try {
      T out{};
      j.get_to(out);
      return out;
    } catch (const std::exception& e) {
      return Error(jsonErrorText(e));
    }
  }
}

template <typename T>
Json encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (HasToJson<T>) {
    return Json(ToJson(v));
  } else if constexpr (isVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encode(item));
    return out;
  } else {
    return Json(v);
  }
}

template <typename R>
Result<Json> encodeResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Result<void>>) {
    if (!r) return std::forward<R>(r).error();
    return Json(nullptr);
  } else if constexpr (isResult<T>::value) {
    if (!r) return std::forward<R>(r).error();
    return encode(*r);
  } else {
    return encode(r);
  }
}

template <typename F>
struct signature : signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...)> : signature<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct signature<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <typename Tuple, size_t... I>
Result<Tuple> decodeAll(std::string_view name, const Json& args, std::index_sequence<I...>) {
  Tuple out;
  std::optional<Error> failed;
  [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (failed) return;
    auto v = decode<std::tuple_element_t<K, Tuple>>(args[K]);
    if (!v) {
      failed =
          Error::Wrap(kInvalidArguments, fmt::format("{}: argument {}: ", name, K + 1), std::move(v).error());
      return;
    }
    std::get<K>(out) = std::move(*v);
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (failed) return std::move(*failed);
  return out;
}

// Wraps a typed callable as an Operation named name.
template <typename F>
Operation wrap(std::string name, F fn) {
  using Sig = signature<std::decay_t<F>>;
  using Args = typename Sig::args;
  return [name = std::move(name), fn = std::move(fn)](const Json& args) -> Result<Json> {
    constexpr size_t n = std::tuple_size_v<Args>;
    if (!args.is_array()) {
      return Error(kInvalidArguments, fmt::format("{}: arguments must be a JSON array", name));
    }
    if (args.size() != n) {
      return Error(kInvalidArguments, fmt::format("{}: expected {} argument{}, got {}", name, n,
                                                  n == 1 ? "" : "s", args.size()));
    }
    auto decoded = decodeAll<Args>(name, args, std::make_index_sequence<n>{});
    if (!decoded) return std::move(decoded).error();
    if constexpr (std::is_void_v<typename Sig::result>) {
      std::apply(fn, std::move(*decoded));
      return Json(nullptr);
    } else {
      return encodeResult(std::apply(fn, std::move(*decoded)));
    }
  };
}

}  // namespace binding
}  // namespace velto::app
