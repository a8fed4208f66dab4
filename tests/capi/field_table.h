// A table of record fields, each beside the value its source gave it, checked
// in one pass: a failure names the field. Numbers compare exactly (NaN equals
// NaN), texts by content (NULL only equals NULL).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvanis::testing {

class FieldTable {
 public:
  void number(std::string name, double got, double want) { numbers_.push_back({std::move(name), got, want}); }

  template <class Got, class Want>
  void numbers(const std::string& name, const Got* got, const Want* want, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      number(name + "[" + std::to_string(i) + "]", static_cast<double>(got[i]), static_cast<double>(want[i]));
    }
  }

  // Every entry of `got` equal to `want`.
  template <class Got>
  void filled(const std::string& name, const Got* got, std::size_t n, double want) {
    for (std::size_t i = 0; i < n; ++i) number(name + "[" + std::to_string(i) + "]", static_cast<double>(got[i]), want);
  }

  // `want` is copied: it may be a temporary's.
  void text(std::string name, const char* got, const char* want) {
    texts_.push_back({std::move(name), got, want ? std::optional<std::string>(want) : std::nullopt});
  }

  void check() const {
    for (const Number& n : numbers_) {
      if (std::isnan(n.want)) {
        EXPECT_TRUE(std::isnan(n.got)) << n.name << " is " << n.got << ", not NaN";
      } else {
        EXPECT_EQ(n.got, n.want) << n.name;
      }
    }
    for (const Text& t : texts_) {
      if (!t.want) {
        EXPECT_EQ(t.got, nullptr) << t.name;
      } else if (t.got == nullptr) {
        ADD_FAILURE() << t.name << " is NULL, not \"" << *t.want << "\"";
      } else {
        EXPECT_EQ(std::string(t.got), *t.want) << t.name;
      }
    }
  }

  std::size_t size() const { return numbers_.size() + texts_.size(); }

 private:
  struct Number {
    std::string name;
    double got, want;
  };
  struct Text {
    std::string name;
    const char* got;
    std::optional<std::string> want;
  };
  std::vector<Number> numbers_;
  std::vector<Text> texts_;
};

// Distinct, exactly representable values in turn, so that a field written
// from its neighbour's source shows.
struct Distinct {
  double start = 1.0;
  int n = 0;
  double operator()() { return start + static_cast<double>(++n) / 1024.0; }
};

}  // namespace korvanis::testing
