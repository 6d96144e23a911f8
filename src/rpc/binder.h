#pragma once
// Binds a member function as a method: its JSON arguments are decoded from the C++
// signature and its result encoded with to_json, so a bound method is written once.
//
//   rpc::Bind(b, "GetLogs", this, &LogService::GetLogs);
//
// The method may take `const Context&` first (the call's context, cancelled when its page
// goes away or the application shuts down); the other parameters are read from the argument
// array in order: strings (std::string or std::string_view), integers, booleans, doubles,
// Json, or records decoded by a DecodeJson overload or nlohmann's from_json. A missing or
// null argument reads as the type's zero value. The return type may be void, T, Status or
// Result<T>; T is encoded with to_json. The kinds of the arguments and the result are
// recorded as the method's MethodShape.
// Include this in the .cpp that registers methods only: it pulls the full JSON header.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "rpc/bindings.h"

namespace kelvanto::rpc {

namespace binder_detail {

// What an argument is decoded into before the call: views get owning storage.
template <class A>
struct Storage {
  using type = std::remove_cvref_t<A>;
};
template <class A>
  requires std::is_same_v<std::remove_cvref_t<A>, std::string_view>
struct Storage<A> {
  using type = std::string;
};
template <class A>
using StorageT = typename Storage<A>::type;

// A decoder of the base library (scalars, lists, maps) or one found next to the record.
template <class T>
concept HasDecodeJson = requires(const Json& j, T& out, std::string_view path) {
  { base::DecodeJson(j, out, path) };
} || requires(const Json& j, T& out, std::string_view path) {
  { DecodeJson(j, out, path) };
};

template <class T>
Status DecodeArg(const Json& args, size_t i, T& out) {
  const Json& j = ArgJson(args, i);
  using base::DecodeJson;
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else if constexpr (HasDecodeJson<T>) {
    return DecodeJson(j, out, ArgPath(i));
  } else {
    if (j.is_null()) return Ok();
    try {
      j.get_to(out);
    } catch (const std::exception& e) {
      return Err("{}: {}", ArgPath(i), e.what());
    }
    return Ok();
  }
}

template <class... A, size_t... I>
Result<std::tuple<StorageT<A>...>> DecodeArgs(const Json& args, std::index_sequence<I...>) {
  std::tuple<StorageT<A>...> values{};
  Status status = Ok();
  // Stops at the first argument that fails.
  ((status = status ? DecodeArg(args, I, std::get<I>(values)) : status), ...);
  if (!status) return std::unexpected(status.error());
  return values;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class R, class F>
Result<Json> Encode(F&& invoke) {
  if constexpr (std::is_void_v<R>) {
    invoke();
    return Json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    R r = invoke();
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*r));
    }
  } else {
    return Json(invoke());
  }
}

// The kind of a value as MethodShape names it.
template <class T>
struct IsList : std::false_type {};
template <class T, class Alloc>
struct IsList<std::vector<T, Alloc>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class Cmp, class Alloc>
struct IsMap<std::map<std::string, V, Cmp, Alloc>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Json>) {
    return "json";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "double";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return "string";
  } else if constexpr (IsList<U>::value) {
    return "list";
  } else if constexpr (IsMap<U>::value) {
    return "map";
  } else if constexpr (IsOptional<U>::value) {
    return KindOf<typename U::value_type>();
  } else {
    return "record";
  }
}

template <class R>
std::string ResultKind() {
  if constexpr (std::is_void_v<R>) {
    return "void";
  } else if constexpr (IsResult<R>::value) {
    if constexpr (std::is_void_v<typename R::value_type>) {
      return "void";
    } else {
      return KindOf<typename R::value_type>();
    }
  } else {
    return KindOf<R>();
  }
}

template <class R, class... A>
MethodShape ShapeOf() {
  return MethodShape{{KindOf<A>()...}, ResultKind<R>()};
}

template <class S, class R, bool kWithContext, class... A>
Handler MakeHandler(S* self, auto method) {
  return [self, method](const Context& ctx, const Json& args) -> Result<Json> {
    auto values = KV_TRY((DecodeArgs<A...>(args, std::index_sequence_for<A...>{})));
    return Encode<R>([&]() -> decltype(auto) {
      return std::apply(
          [&](auto&... v) -> decltype(auto) {
            if constexpr (kWithContext) {
              return (self->*method)(ctx, v...);
            } else {
              return (self->*method)(v...);
            }
          },
          values);
    });
  };
}

}  // namespace binder_detail

template <class S, class R, class... A>
bool Bind(Bindings& b, std::string name, S* self, R (S::*method)(const Context&, A...)) {
  return b.Bind(std::move(name), binder_detail::MakeHandler<S, R, true, A...>(self, method),
         binder_detail::ShapeOf<R, A...>());
}
template <class S, class R, class... A>
bool Bind(Bindings& b, std::string name, const S* self, R (S::*method)(const Context&, A...) const) {
  return b.Bind(std::move(name), binder_detail::MakeHandler<const S, R, true, A...>(self, method),
         binder_detail::ShapeOf<R, A...>());
}
template <class S, class R, class... A>
  requires(sizeof...(A) == 0 || !std::is_same_v<std::tuple_element_t<0, std::tuple<A..., void>>, const Context&>)
bool Bind(Bindings& b, std::string name, S* self, R (S::*method)(A...)) {
  return b.Bind(std::move(name), binder_detail::MakeHandler<S, R, false, A...>(self, method),
         binder_detail::ShapeOf<R, A...>());
}
template <class S, class R, class... A>
  requires(sizeof...(A) == 0 || !std::is_same_v<std::tuple_element_t<0, std::tuple<A..., void>>, const Context&>)
bool Bind(Bindings& b, std::string name, const S* self, R (S::*method)(A...) const) {
  return b.Bind(std::move(name), binder_detail::MakeHandler<const S, R, false, A...>(self, method),
         binder_detail::ShapeOf<R, A...>());
}

}  // namespace kelvanto::rpc
