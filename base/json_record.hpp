// Record descriptors: the system's own records described once, then written with their
// fields in declaration order and read strictly. (Generic values are `nlohmann::json`,
// objects in ascending byte order: see base/json_reader.hpp and base/json_writer.hpp.)
//
//   struct Item { std::string id; std::optional<std::string> note; Mode mode = Mode::a; };
//   // next to the type, in its own namespace:
//   inline auto json_record(zorl::base::json::Tag<Item>) {
//       namespace json = zorl::base::json;
//       return json::record<Item>("struct Item",
//                                 json::field("id", &Item::id),           // required
//                                 json::field("note", &Item::note),       // optional: absent ->
//                                 null json::field("mode", &Item::mode).or_default(Mode::a));
//   }
//   auto item = json::from_text<Item>(text);      // std::expected<Item, json::Error>
//   auto items = json::from_text<std::vector<Item>>(text);
//   std::string out = json::to_text(*item, json::Style::indented);
//
// Enumerations are described by `json_enum` (texts), internally tagged unions over a
// std::variant by `json_tagged`, and anything else by a pair of free functions
// `bool json_read(json::Reader&, T&)` / `void json_write(json::Writer&, const T&)`, all found
// by argument-dependent lookup.
//
// Reading errors carry the place where reading stopped (" at line L column C", 1-based
// line, column counted in bytes of that line); errors of reading an in-memory value have no
// place. No exception leaves this module.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace zorl::base::json {

// ---------------------------------------------------------------- descriptors

template <class T>
struct Tag {
    using type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

enum class Presence {
    required,   // a missing member fails with "missing field `x`"
    optional,   // std::optional members: missing (object form) or null reads as none
    defaulted,  // missing reads as the field's default value (object and array form)
};

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Presence presence;
    M fallback{};

    // Missing on reading gives `value`.
    Field or_default(M value = M{}) const {
        Field f = *this;
        f.presence = Presence::defaulted;
        f.fallback = std::move(value);
        return f;
    }
};

// A member of a record; std::optional members may be missing, the others are required.
template <class T, class M>
Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member, is_optional_v<M> ? Presence::optional : Presence::required,
                       M{}};
}

template <class T, class... F>
struct Record {
    std::string_view expected;  // how a wrong-type error names it, e.g. "struct Profile"
    std::tuple<F...> fields;
    bool array_form = false;

    // Also accept a JSON array of the values in field order (trailing defaulted ones may be left
    // off).
    Record with_array_form() const {
        Record r = *this;
        r.array_form = true;
        return r;
    }
};

template <class T, class... F>
Record<T, F...> record(std::string_view expected, F... fields) {
    return Record<T, F...>{expected, std::tuple<F...>(std::move(fields)...), false};
}

template <class E, std::size_t N>
struct Enumeration {
    std::array<std::pair<E, std::string_view>, N> values;
    bool object_form = false;

    // Also accept an object whose single member is named by the text and holds null.
    Enumeration with_object_form() const {
        Enumeration e = *this;
        e.object_form = true;
        return e;
    }
    std::string_view text(E v) const {
        for (const auto& [value, text] : values)
            if (value == v) return text;
        return {};
    }
    std::optional<E> find(std::string_view text) const {
        for (const auto& [value, t] : values)
            if (t == text) return value;
        return std::nullopt;
    }
};

template <class E, class... S>
Enumeration<E, sizeof...(S)> enumeration(std::pair<E, S>... values) {
    return Enumeration<E, sizeof...(S)>{
        {std::pair<E, std::string_view>(values.first, values.second)...}, false};
}

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string expected_list(const std::string_view* texts, std::size_t count);
// "unknown variant `{text}`, expected {list}"
std::string unknown_variant(std::string_view text, const std::string_view* texts,
                            std::size_t count);

template <class A>
struct Alternative {
    using type_tag = A;
    std::string_view name;
};

template <class A>
Alternative<A> alternative(std::string_view name) {
    return {name};
}

template <class V, class... A>
struct Tagged {
    std::string_view expected;  // e.g. "internally tagged enum ProfileSource"
    std::string_view tag;       // e.g. "kind"
    std::tuple<Alternative<A>...> alternatives;
};

// An internally tagged union over V = std::variant<A...>: an object whose member `tag` names
// the alternative and whose other members are the alternative's record fields.
template <class V, class... A>
Tagged<V, A...> tagged(std::string_view expected, std::string_view tag, Alternative<A>... alts) {
    return Tagged<V, A...>{expected, tag, std::tuple<Alternative<A>...>(alts...)};
}

// ---------------------------------------------------------------- codecs

template <class T>
concept DescribedRecord = requires {
    json_record(Tag<T>{});
};
template <class T>
concept DescribedEnum = requires {
    json_enum(Tag<T>{});
};
template <class T>
concept DescribedUnion = requires {
    json_tagged(Tag<T>{});
};
template <class T>
concept CustomReader = requires(Reader& r, T& v) {
    { json_read(r, v) } -> std::same_as<bool>;
};
template <class T>
concept CustomWriter = requires(Writer& w, const T& v) {
    json_write(w, v);
};

template <class T>
bool read_into(Reader& r, T& out);
template <class T>
void write(Writer& w, const T& v);

namespace detail {

template <class Tuple, class Fn>
void for_each_indexed(const Tuple& t, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

bool fail_duplicate(Reader& r, std::string_view name);
bool fail_missing(Reader& r, std::string_view name);
bool fail_length(Reader& r, std::size_t found, std::string_view expected, std::size_t min,
                 std::size_t max);

// The members of an object whose opening brace has been read; unknown members (a union's
// tag among them) are read over.
template <class T, class... F>
bool read_members(Reader& r, const Record<T, F...>& rec, T& out) {
    std::array<bool, sizeof...(F)> seen{};
    std::string key;
    while (r.next_key(key)) {
        bool matched = false;
        bool good = true;
        for_each_indexed(rec.fields, [&](auto idx, const auto& f) {
            if (matched || f.name != key) return;
            matched = true;
            if (seen[idx]) {
                good = fail_duplicate(r, key);
                return;
            }
            seen[idx] = true;
            good = read_into(r, out.*(f.member));
        });
        if (!matched) good = r.skip();
        if (!good) return false;
    }
    if (!r.ok()) return false;
    bool good = true;
    for_each_indexed(rec.fields, [&](auto idx, const auto& f) {
        if (!good || seen[idx]) return;
        if (f.presence == Presence::required)
            good = fail_missing(r, f.name);
        else
            out.*(f.member) = f.fallback;
    });
    return good;
}

template <class T, class... F>
bool read_positional(Reader& r, const Record<T, F...>& rec, T& out) {
    if (!r.begin_array(rec.expected)) return false;
    constexpr std::size_t n = sizeof...(F);
    std::size_t min = 0;
    for_each_indexed(rec.fields, [&](auto idx, const auto& f) {
        if (f.presence != Presence::defaulted) min = idx + 1;
    });
    std::size_t count = 0;
    bool closed = false;
    bool good = true;
    for_each_indexed(rec.fields, [&](auto, const auto& f) {
        if (!good) return;
        if (!closed && r.next_element()) {
            ++count;
            good = read_into(r, out.*(f.member));
            return;
        }
        if (!r.ok()) {
            good = false;
            return;
        }
        closed = true;
        if (f.presence == Presence::defaulted)
            out.*(f.member) = f.fallback;
        else
            good = fail_length(r, count, rec.expected, min, n);
    });
    if (!good) return false;
    if (closed) return true;
    while (r.next_element()) {
        ++count;
        if (!r.skip()) return false;
    }
    if (!r.ok()) return false;
    if (count > n) return fail_length(r, count, rec.expected, min, n);
    return true;
}

template <class T, class... F>
bool read_record(Reader& r, const Record<T, F...>& rec, T& out) {
    if (rec.array_form && r.peek() == Kind::array) return read_positional(r, rec, out);
    if (!r.begin_object(rec.expected)) return false;
    return read_members(r, rec, out);
}

template <class T, class... F>
void write_members(Writer& w, const Record<T, F...>& rec, const T& v) {
    for_each_indexed(rec.fields, [&](auto, const auto& f) { w.field(f.name, v.*(f.member)); });
}

template <class E, std::size_t N>
std::array<std::string_view, N> texts_of(const Enumeration<E, N>& e) {
    std::array<std::string_view, N> texts{};
    for (std::size_t i = 0; i < N; ++i) texts[i] = e.values[i].second;
    return texts;
}

template <class E, std::size_t N>
bool read_enum(Reader& r, const Enumeration<E, N>& e, E& out) {
    const auto texts = texts_of(e);
    const std::string list = expected_list(texts.data(), N);
    const auto pick = [&](const std::string& text) {
        if (auto v = e.find(text)) {
            out = *v;
            return true;
        }
        return r.fail(unknown_variant(text, texts.data(), N));
    };
    if (e.object_form && r.peek() == Kind::object) {
        if (!r.begin_object(list)) return false;
        std::string key;
        if (!r.next_key(key))
            return r.ok() && r.fail("invalid length 0, expected map with a single key");
        if (!pick(key)) return false;
        if (!r.take_null()) return r.ok() && r.fail_invalid_type("unit");
        if (r.next_key(key)) return r.fail("invalid length 2, expected map with a single key");
        return r.ok();
    }
    Reader::Token t;
    if (!r.read_token(t)) return false;
    if (t.type != Kind::string) return r.fail_type(t, list);
    return pick(t.text);
}

template <class V, class... A>
bool read_union(Reader& r, const Tagged<V, A...>& u, V& out) {
    if (!r.begin_object(u.expected)) return false;
    const Reader::Mark start = r.mark();
    std::array<std::string_view, sizeof...(A)> names{};
    for_each_indexed(u.alternatives, [&](auto idx, const auto& a) { names[idx] = a.name; });
    std::optional<std::size_t> chosen;
    std::string key;
    while (r.next_key(key)) {
        if (key != u.tag) {
            if (!r.skip()) return false;
            continue;
        }
        if (chosen) return fail_duplicate(r, key);
        Reader::Token t;
        if (!r.read_token(t)) return false;
        const std::string list = expected_list(names.data(), names.size());
        if (t.type != Kind::string) return r.fail_type(t, list);
        for (std::size_t i = 0; i < names.size() && !chosen; ++i)
            if (names[i] == t.text) chosen = i;
        if (!chosen) return r.fail(unknown_variant(t.text, names.data(), names.size()));
    }
    if (!r.ok()) return false;
    if (!chosen) return fail_missing(r, u.tag);
    r.rewind(start);
    bool good = false;
    for_each_indexed(u.alternatives, [&](auto idx, const auto& a) {
        if (idx != *chosen) return;
        using Alt = typename std::remove_cvref_t<decltype(a)>::type_tag;
        Alt value{};
        good = read_members(r, json_record(Tag<Alt>{}), value);
        if (good) out = std::move(value);
    });
    return good;
}

template <class V, class... A>
void write_union(Writer& w, const Tagged<V, A...>& u, const V& v) {
    w.begin_object();
    for_each_indexed(u.alternatives, [&](auto idx, const auto& a) {
        if (v.index() != idx) return;
        w.key(u.tag);
        w.string(a.name);
        write_members(w, json_record(Tag<std::variant_alternative_t<idx, V>>{}), std::get<idx>(v));
    });
    w.end_object();
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T>
bool read_into(Reader& r, T& out) {
    if constexpr (DescribedRecord<T>) {
        return detail::read_record(r, json_record(Tag<T>{}), out);
    } else if constexpr (DescribedEnum<T>) {
        return detail::read_enum(r, json_enum(Tag<T>{}), out);
    } else if constexpr (DescribedUnion<T>) {
        return detail::read_union(r, json_tagged(Tag<T>{}), out);
    } else if constexpr (CustomReader<T>) {
        return json_read(r, out);
    } else if constexpr (is_optional_v<T>) {
        if (r.take_null()) {
            out.reset();
            return true;
        }
        if (!r.ok()) return false;
        typename T::value_type v{};
        if (!read_into(r, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (detail::is_vector<T>::value) {
        if (!r.begin_array("a sequence")) return false;
        out.clear();
        while (r.next_element()) {
            typename T::value_type v{};
            if (!read_into(r, v)) return false;
            out.push_back(std::move(v));
        }
        return r.ok();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return r.read_any(out);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, double>) {
        return r.read(out);
    } else if constexpr (std::is_integral_v<T>) {
        return r.read_integer(out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type");
    }
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (DescribedRecord<T>) {
        w.begin_object();
        detail::write_members(w, json_record(Tag<T>{}), v);
        w.end_object();
    } else if constexpr (DescribedEnum<T>) {
        w.string(json_enum(Tag<T>{}).text(v));
    } else if constexpr (DescribedUnion<T>) {
        detail::write_union(w, json_tagged(Tag<T>{}), v);
    } else if constexpr (CustomWriter<T>) {
        json_write(w, v);
    } else if constexpr (is_optional_v<T>) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                         std::is_same_v<T, nlohmann::ordered_json>) {
        w.value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.signed_integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsigned_integer(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type");
    }
}

template <class T>
void Writer::field(std::string_view name, const T& v) {
    key(name);
    json::write(*this, v);
}

// ---------------------------------------------------------------- entry points

// Reads one value of type T from the whole text (white space around it allowed).
template <class T>
std::expected<T, Error> from_text(std::string_view text, std::size_t depth_limit = max_depth) {
    Reader r(text, depth_limit);
    T value{};
    if (read_into(r, value) && r.finish()) return value;
    return std::unexpected(*r.error());
}

// Reads T from an in-memory value by the same rules; errors carry no place.
template <class T>
std::expected<T, Error> from_value(const nlohmann::json& value) {
    const std::string text = dump(value);
    Reader r(text);
    r.set_placeless();
    T out{};
    if (read_into(r, out) && r.finish()) return out;
    return std::unexpected(*r.error());
}

template <class T>
std::string to_text(const T& value, Style style = Style::compact) {
    Writer w(style);
    write(w, value);
    return w.take();
}

// The JSON text of a described enumeration value ("tun").
template <DescribedEnum E>
std::string_view text_of(E v) {
    return json_enum(Tag<E>{}).text(v);
}

}  // namespace zorl::base::json
