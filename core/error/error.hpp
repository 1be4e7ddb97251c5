#pragma once
// The core error value: nine kinds, each with a fixed display prefix, and the
// Result<T> / Status types every fallible core function returns.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace norva {

/// The nine error kinds, in their fixed order.
enum class ErrorKind : std::uint8_t {
  InvalidInput,
  DtypeMismatch,
  ShapeMismatch,
  InvalidConfig,
  Invariant,
  Exactness,
  TableBudgetExceeded,
  Serialization,
  Internal,
};

/// The six named decomposition invariants.
enum class Invariant : std::uint8_t {
  FeatureBudget,
  Decomposability,
  MassConservation,
  Reconstruction,
  VarianceSum,
  ThreeWayEqual,
};

/// Fixed display text of an invariant.
std::string_view invariant_text(Invariant inv) noexcept;

class NrError {
 public:
  static NrError invalid_input(std::string msg) { return {ErrorKind::InvalidInput, std::move(msg)}; }
  /// `expected` is a fixed type name chosen by the caller, never formatted.
  static NrError dtype_mismatch(std::string expected) { return {ErrorKind::DtypeMismatch, std::move(expected)}; }
  static NrError shape_mismatch(std::string msg) { return {ErrorKind::ShapeMismatch, std::move(msg)}; }
  static NrError invalid_config(std::string msg) { return {ErrorKind::InvalidConfig, std::move(msg)}; }
  static NrError invariant(Invariant inv) {
    NrError e{ErrorKind::Invariant, {}};
    e.invariant_ = inv;
    return e;
  }
  static NrError exactness(std::string msg) { return {ErrorKind::Exactness, std::move(msg)}; }
  static NrError table_budget(std::string what, std::uint64_t cells, std::uint64_t budget) {
    NrError e{ErrorKind::TableBudgetExceeded, std::move(what)};
    e.cells_ = cells;
    e.budget_ = budget;
    return e;
  }
  static NrError serialization(std::string msg) { return {ErrorKind::Serialization, std::move(msg)}; }
  static NrError internal(std::string msg) { return {ErrorKind::Internal, std::move(msg)}; }

  ErrorKind kind() const noexcept { return kind_; }
  /// The text payload: the message, the expected dtype name, or the
  /// table-budget "what" text. Empty for the invariant kind.
  const std::string& message() const noexcept { return text_; }
  Invariant invariant_value() const noexcept { return invariant_; }
  std::uint64_t budget_cells() const noexcept { return cells_; }
  std::uint64_t budget_limit() const noexcept { return budget_; }

  /// Display text: the kind's prefix with the payload in place.
  std::string display() const;

  friend bool operator==(const NrError&, const NrError&) = default;

 private:
  NrError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  Invariant invariant_ = Invariant::FeatureBudget;
  std::uint64_t cells_ = 0;
  std::uint64_t budget_ = 0;
};

namespace detail {

/// An NrError held behind one pointer: null on success, so passing and
/// returning a successful Status or Result builds no error and no string.
/// Copies copy the error.
class ErrorBox {
 public:
  ErrorBox() noexcept = default;
  explicit ErrorBox(NrError e) : p_(std::make_unique<NrError>(std::move(e))) {}
  ErrorBox(const ErrorBox& o) : p_(o.p_ ? std::make_unique<NrError>(*o.p_) : nullptr) {}
  ErrorBox(ErrorBox&&) noexcept = default;
  ErrorBox& operator=(const ErrorBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<NrError>(*o.p_) : nullptr;
    return *this;
  }
  ErrorBox& operator=(ErrorBox&&) noexcept = default;

  bool empty() const noexcept { return p_ == nullptr; }
  NrError& get() const noexcept { return *p_; }

 private:
  std::unique_ptr<NrError> p_;
};

}  // namespace detail

/// Either a value or an NrError; shaped like std::expected. The error lives
/// behind a pointer, so the object is the value's size plus a tag.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(NrError e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, NrError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that `for (auto v : f().value())` and `auto&& x = f().value()`
  // own what they read instead of referring into a dead temporary.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const NrError& error() const& { return std::get<1>(v_).get(); }
  NrError&& error() && { return std::move(std::get<1>(v_).get()); }

 private:
  std::variant<T, detail::ErrorBox> v_;
};

/// Success or an NrError, one pointer wide: null is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() noexcept = default;
  Result(NrError e) : err_(std::move(e)) {}

  bool ok() const noexcept { return err_.empty(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const noexcept {}
  /// The error; on success an empty internal error.
  const NrError& error() const& { return err_.empty() ? no_error() : err_.get(); }
  NrError error() && { return err_.empty() ? no_error() : std::move(err_.get()); }

 private:
  static const NrError& no_error() {
    static const NrError e = NrError::internal({});
    return e;
  }

  detail::ErrorBox err_;
};

using Status = Result<void>;
static_assert(sizeof(Status) == sizeof(void*), "a Status is one pointer wide");

inline Status ok_status() { return {}; }

}  // namespace norva

#define NR_CONCAT_INNER(a, b) a##b
#define NR_CONCAT(a, b) NR_CONCAT_INNER(a, b)

/// Return the error of a failed Result/Status from the enclosing function.
#define NR_TRY(expr)                                  \
  do {                                                \
    auto&& nr_try_result_ = (expr);                   \
    if (!nr_try_result_.ok()) {                       \
      return std::move(nr_try_result_).error();       \
    }                                                 \
  } while (0)

#define NR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()

/// `NR_ASSIGN_OR_RETURN(auto x, f())` binds the value or returns the error.
#define NR_ASSIGN_OR_RETURN(lhs, expr) \
  NR_ASSIGN_OR_RETURN_IMPL(NR_CONCAT(nr_result_, __COUNTER__), lhs, expr)
