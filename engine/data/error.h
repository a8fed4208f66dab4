// The error of the data directory, its catalogue and its downloads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvanis::data {

struct MissingFiles {
  std::vector<std::string> names;
  bool operator==(const MissingFiles&) const = default;
};

struct HttpFailure {
  std::string message;
  bool operator==(const HttpFailure&) const = default;
};

// An operating-system or stream error, kept as its description.
struct IoFailure {
  std::string message;
  bool operator==(const IoFailure&) const = default;
};

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

struct InvalidDataDir {
  std::filesystem::path path;
  std::string reason;
  // Where the directory's symbolic link points, when it is one and could be read.
  std::optional<std::filesystem::path> link_target;
  bool operator==(const InvalidDataDir&) const = default;
};

// An environment variable set to a value that cannot be used.
struct InvalidEnvironment {
  std::string variable;
  std::string reason;
  bool operator==(const InvalidEnvironment&) const = default;
};

class DataError {
 public:
  using Value = std::variant<MissingFiles, HttpFailure, IoFailure, Cancelled, InvalidDataDir, InvalidEnvironment>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  DataError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit, like the variant

  static DataError missing(std::vector<std::string> names) { return MissingFiles{std::move(names)}; }
  static DataError http(std::string message) { return HttpFailure{std::move(message)}; }
  static DataError io(std::string message) { return IoFailure{std::move(message)}; }
  static DataError io(std::error_code ec) { return IoFailure{ec.message()}; }
  static DataError cancelled() { return Cancelled{}; }
  static DataError invalid_dir(std::filesystem::path path, std::string reason,
                               std::optional<std::filesystem::path> link_target = std::nullopt) {
    return InvalidDataDir{std::move(path), std::move(reason), std::move(link_target)};
  }
  static DataError invalid_environment(std::string variable, std::string reason) {
    return InvalidEnvironment{std::move(variable), std::move(reason)};
  }

  const Value& value() const { return value_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }

  // "missing data files: a, b", "HTTP error: {}", "I/O error: {}", "download cancelled",
  // "data directory {} {}" or "data directory {} is a symbolic link to {} and {}",
  // "{variable} {reason}".
  std::string to_string() const;

  bool operator==(const DataError&) const = default;

 private:
  Value value_;
};

}  // namespace korvanis::data
