/*
 * Loads observatory positions from JSON into a registry looked up by three-character code. The
 * document may be an array of objects that carry their code or an object keyed by code, and both
 * shapes go through add_entry. Text is checked for nesting depth before it is parsed, and parser
 * exceptions are turned into error values. An entry without a full position is dropped quietly,
 * with a few exceptions, but a field holding something unusable ends the whole load.
 */
#include "kernels/observatory.h"

#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "kernels/tpc_lines.h"
#include "text/format.h"
#include "text/json_depth.h"
#include "text/parse.h"
#include "text/utf8.h"

namespace korvanis::kernels {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<ObservatoryRegistryError> json_error(std::string message) {
  return std::unexpected(ObservatoryRegistryError{ObservatoryRegistryError::Json{std::move(message)}});
}

// "{message} at line {} column {}" from the parser's exception, or the message
// alone when it gives no position.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // Drops the library's exception id, which ends at the first "] ".
  if (what.starts_with("[json.exception.")) {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view kAt = "parse error at line ";
  if (what.starts_with(kAt)) {
    std::string_view rest = what.substr(kAt.size());
    std::size_t comma = rest.find(", column ");
    std::size_t colon = rest.find(": ");
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
      std::string_view line = rest.substr(0, comma);
      std::string_view column = rest.substr(comma + 9, colon - comma - 9);
      // The parser quotes the bytes it last read, which need not be valid UTF-8.
      return text::decode_lossy(rest.substr(colon + 2)) + " at line " + std::string(line) + " column " +
             std::string(column);
    }
  }
  constexpr std::string_view kPlain = "parse error: ";
  if (what.starts_with(kPlain)) what.remove_prefix(kPlain.size());
  return text::decode_lossy(what);
}

// The first of `names` that holds a number (a JSON number or a string that
// reads as one); none when none does. When none does but one of them holds
// something else than null or an empty string, that member is refused by
// name: dropped in silence, the site would only show up later as an unknown
// station.
std::expected<std::optional<double>, ObservatoryRegistryError> first_number(std::string_view code, const Json& entry,
                                                                           std::initializer_list<const char*> names) {
  // The first unusable member is remembered, not refused at once, because a later name may still
  // hold a number: {"Longitude": "n/a", "lon": 12.5} gives 12.5, and without lon the error names
  // Longitude.
  const char* unusable = nullptr;
  const Json* unusable_value = nullptr;
  for (const char* name : names) {
    auto it = entry.find(name);
    if (it == entry.end() || it->is_null()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (auto v = text::parse_double(text)) return *v;
      // A blank string counts as absent, like null, and so never leads to an error.
      if (trim(text).empty()) continue;
    }
    if (unusable == nullptr) {
      unusable = name;
      unusable_value = &*it;
    }
  }
  if (unusable != nullptr) {
    return std::unexpected(ObservatoryRegistryError{
        ObservatoryRegistryError::InvalidField{std::string(code), unusable, unusable_value->dump()}});
  }
  return std::optional<double>();
}

// A member of another type is treated like a missing one. The pointer refers into entry and is
// valid as long as that document is.
const std::string* string_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Space-based and roving codes, listed without parallax constants.
bool kept_without_position(std::string_view code) {
  return code == "250" || code == "C51" || code == "274" || code == "258";
}

// An empty result means no error, not that the entry was stored: dropped entries return it as
// well.
std::optional<ObservatoryRegistryError> add_entry(ObservatoryRegistry& registry, std::string_view raw_code,
                                                  const Json& entry) {
  std::string_view code = trim(raw_code);
  // Besides filtering, this guarantees that the copy below writes exactly three characters.
  if (code.size() != 3) return std::nullopt;
  ObservatoryEntry out;
  std::copy(code.begin(), code.end(), out.code.begin());
  auto longitude = first_number(code, entry, {"Longitude", "longitude", "lon"});
  if (!longitude) return std::move(longitude.error());
  auto cos = first_number(code, entry, {"cos", "rhocosphi", "rho_cos_phi", "Cos"});
  if (!cos) return std::move(cos.error());
  auto sin = first_number(code, entry, {"sin", "rhosinphi", "rho_sin_phi", "Sin"});
  if (!sin) return std::move(sin.error());
  // Presence is tested, not value, so a longitude of 0 counts. One missing value discards the
  // other two, and a code kept without position leaves all three at their defaults.
  if (*longitude && *cos && *sin) {
    out.longitude = **longitude;
    out.rho_cos_phi = **cos;
    out.rho_sin_phi = **sin;
  } else if (!kept_without_position(code)) {
    return std::nullopt;
  }
  if (const std::string* name = string_member(entry, "Name")) {
    out.name = *name;
  } else if (const std::string* name = string_member(entry, "name")) {
    out.name = *name;
  }
  registry.insert(std::move(out));
  return std::nullopt;
}

// Codes of the system and generic categories are shown with their number. Other categories are
// shown by name, since a number means nothing without its category.
std::string io_debug(const std::error_code& e) {
  const char* category = e.category().name();
  std::string_view name = category;
  if (name == "system" || name == "generic") {
    return text::Record("Os").field("code", e.value()).field("message", e.message()).str();
  }
  return text::Record("Custom").field("category", name).field("message", e.message()).str();
}

}  // namespace

std::string ObservatoryRegistryError::to_string() const {
  struct Visit {
    std::string operator()(const Io& e) const { return "MPC I/O error: " + e.error.message(); }
    std::string operator()(const Json& e) const { return "MPC JSON parse error: " + e.message; }
    std::string operator()(const InvalidCode& e) const { return "invalid MPC observatory code: " + e.code; }
    std::string operator()(const MissingField& e) const {
      return "MPC entry " + e.code + " missing field " + e.field;
    }
    std::string operator()(const UnknownObservatory& e) const { return "unknown MPC observatory code: " + e.code; }
    std::string operator()(const InvalidField& e) const {
      return "MPC entry " + e.code + " field " + e.field + " does not hold a number: " + e.value;
    }
  };
  return std::visit(Visit{}, kind);
}

// Shows the alternative's name and its fields in structured form, where to_string gives a
// sentence.
std::string ObservatoryRegistryError::debug() const {
  struct Visit {
    std::string operator()(const Io& e) const { return text::tuple("Io", io_debug(e.error)); }
    std::string operator()(const Json& e) const { return text::tuple("Json", text::quoted(e.message)); }
    std::string operator()(const InvalidCode& e) const { return text::tuple("InvalidCode", text::quoted(e.code)); }
    std::string operator()(const MissingField& e) const {
      return text::Record("MissingField").field("code", e.code).field("field", e.field).str();
    }
    std::string operator()(const UnknownObservatory& e) const {
      return text::tuple("UnknownObservatory", text::quoted(e.code));
    }
    std::string operator()(const InvalidField& e) const {
      return text::Record("InvalidField").field("code", e.code).field("field", e.field).field("value", e.value).str();
    }
  };
  return std::visit(Visit{}, kind);
}

// The code must match exactly, as nothing is trimmed here. The pointer refers into the registry's
// own storage and must not outlive it.
const ObservatoryEntry* ObservatoryRegistry::get(std::string_view code) const {
  if (code.size() != 3) return nullptr;
  ObservatoryCode key{code[0], code[1], code[2]};
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void ObservatoryRegistry::insert(ObservatoryEntry entry) {
  // Copied first, so that the key does not refer into the entry being moved from. A repeated code
  // replaces the earlier entry.
  ObservatoryCode key = entry.code;
  entries_.insert_or_assign(key, std::move(entry));
}

std::expected<ObservatoryRegistry, ObservatoryRegistryError> load_observatory_codes(std::string_view json) {
  // Works on the raw text, so input nested too deeply is refused before a document is built from
  // it.
  if (auto refused = text::json_nesting_refusal(json)) return json_error(*refused);
  Json document;
  try {
    document = Json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return json_error(describe(e));
  }
  ObservatoryRegistry registry;
  if (document.is_array()) {
    for (const Json& entry : document) {
      if (!entry.is_object()) continue;
      const std::string* code = nullptr;
      for (const char* name : {"obscode", "Code", "code"}) {
        if ((code = string_member(entry, name)) != nullptr) break;
      }
      // An object without a string code is an error, whereas array elements that are not objects
      // are skipped.
      if (code == nullptr) return json_error("array entry missing code field");
      if (auto refused = add_entry(registry, *code, entry)) return std::unexpected(std::move(*refused));
    }
  } else if (document.is_object()) {
    // Here the member name is the code, and a code field inside the entry is not consulted.
    for (const auto& [code, entry] : document.items()) {
      if (!entry.is_object()) continue;
      if (auto refused = add_entry(registry, code, entry)) return std::unexpected(std::move(*refused));
    }
  } else {
    // Reached by valid JSON whose top level is a lone value, such as a number, a string or null.
    return json_error("expected JSON object or array");
  }
  return registry;
}

}  // namespace korvanis::kernels
