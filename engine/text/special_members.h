// Copy, move and destruction of a type declared here and defaulted in one
// source file. For error types whose alternatives form a large variant: the
// variant's special members are then generated once, in that file, instead of
// in every unit that handles a result (a measurable part of the build).
#pragma once

#define KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(Type) \
  Type(const Type&);                               \
  Type(Type&&) noexcept;                           \
  Type& operator=(const Type&);                    \
  Type& operator=(Type&&) noexcept;                \
  ~Type()

#define KORVANIS_DEFAULT_SPECIAL_MEMBERS(Type)              \
  Type::Type(const Type&) = default;                        \
  Type::Type(Type&&) noexcept = default;                    \
  Type& Type::operator=(const Type&) = default;             \
  Type& Type::operator=(Type&&) noexcept = default;         \
  Type::~Type() = default
