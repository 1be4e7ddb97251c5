#include "python/src/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/loss/gated_delta_step.hpp"
#include "core/loss/loss.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"

namespace norva::py {
namespace {

// ---------------------------------------------------------------------------
// Text normalisation and the quoted form of a text in messages.

struct CodePoint {
  char32_t value;
  std::size_t len;  // bytes taken from the text
};

constexpr char32_t kInvalid = 0xFFFD;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that starts at byte i. A byte that starts no well-formed
// sequence stands for itself (one byte, never white space), so texts that are
// not UTF-8 still trim and print without reading past their end.
CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() - i < len) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!continuation(b)) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return {kInvalid, 1};
  return {cp, len};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint cp = decode_at(s, begin);
    if (!is_space(cp.value)) break;
    begin += cp.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    const CodePoint cp = decode_at(s, start);
    if (start + cp.len != end || !is_space(cp.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalise(std::string_view s) { return lower(trim(s)); }

// The text in double quotes with quote, backslash and control characters
// escaped: "a\tb", "say \"hi\"", "bell\u{7}".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_at(s, i);
    const char32_t c = cp.value;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == 0) out += "\\0";
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else out.append(s.substr(i, cp.len));
    i += cp.len;
  }
  out += '"';
  return out;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// ---------------------------------------------------------------------------
// The gated-step parser's own Python errors.

constexpr const char* kGatedTypeError =
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, or a dict "
    "with those keys";

bool raise_text(PyObject* type, const std::string& text) {
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return false;
}

// Replaces whatever went wrong (or nothing) by the general TypeError.
bool gated_type_error() {
  PyErr_Clear();
  return raise_text(PyExc_TypeError, kGatedTypeError);
}

bool explicit_pair(float collapse_threshold, float capped_step, engine::GatedStepPolicy& out) {
  const loss::GatedDeltaStep step{collapse_threshold, capped_step};
  if (Status st = loss::GatedDeltaStep::validate(step); !st.ok()) {
    raise_nr(std::move(st).error());
    return false;
  }
  out = {engine::GatedStepPolicy::Kind::Explicit, step};
  return true;
}

// dict[key] through the float conversion; a missing key is a ValueError,
// a failed conversion keeps its own error.
bool dict_float(PyObject* dict, const char* key, float& out) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  PyObject* value = PyDict_GetItemWithError(dict, name.get());  // borrowed
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) return false;
    return raise_text(PyExc_ValueError,
                      fmt::format("max_delta_step_gated dict is missing required key {}", quoted(key)));
  }
  return convert(value, out);
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Objective> Objective::parse(std::optional<std::string_view> text, float tweedie_rho) {
  if (!text) return Objective{Kind::SquaredError, 0.0f};
  std::string name(*text);
  std::replace(name.begin(), name.end(), '-', '_');
  name = lower(name);
  if (one_of(name, {"l2", "squared_error", "squarederror", "regression"})) return Objective{Kind::SquaredError, 0.0f};
  if (one_of(name, {"logistic", "log_loss", "binary_logloss", "classifier"})) return Objective{Kind::Logistic, 0.0f};
  if (name == "poisson") return Objective{Kind::Poisson, 0.0f};
  if (name == "gamma") return Objective{Kind::Gamma, 0.0f};
  if (name == "tweedie") {
    NR_TRY(loss::Loss::tweedie(tweedie_rho));
    return Objective{Kind::Tweedie, tweedie_rho};
  }
  return NrError::invalid_config(fmt::format("unknown objective `{}`", name));
}

bool parse_gated_step_policy(PyObject* obj, engine::GatedStepPolicy& out) {
  using Kind = engine::GatedStepPolicy::Kind;
  if (obj == nullptr || obj == Py_None) {
    out = {Kind::Auto, {}};
    return true;
  }
  if (obj == Py_True || obj == Py_False || is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = {truth == 1 ? Kind::Auto : Kind::Off, {}};
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return gated_type_error();  // e.g. lone surrogates
    const std::string mode = normalise(std::string_view(data, static_cast<std::size_t>(size)));
    if (one_of(mode, {"on", "auto", "default", "objective"})) {
      out = {Kind::Auto, {}};
      return true;
    }
    if (one_of(mode, {"off", "none", "disabled"})) {
      out = {Kind::Off, {}};
      return true;
    }
    return raise_text(PyExc_ValueError,
                      fmt::format("max_delta_step_gated: unknown mode {} (expected 'auto' or 'off', a "
                                  "(collapse_threshold, capped_step) pair, a dict, True/False, or None)",
                                  quoted(mode)));
  }
  if (PyDict_Check(obj)) {
    float collapse_threshold = 0.0f, capped_step = 0.0f;
    if (!dict_float(obj, "collapse_threshold", collapse_threshold) || !dict_float(obj, "capped_step", capped_step)) {
      return false;
    }
    return explicit_pair(collapse_threshold, capped_step, out);
  }
  if (!PySequence_Check(obj)) return gated_type_error();
  // Every element must convert, whatever the count; only the first two are kept.
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return gated_type_error();
  float pair[2] = {0.0f, 0.0f};
  std::size_t count = 0;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    float value = 0.0f;
    if (!convert(item.get(), value)) return gated_type_error();
    if (count < 2) pair[count] = value;
    ++count;
  }
  if (PyErr_Occurred() != nullptr) return gated_type_error();
  if (count != 2) {
    return raise_text(
        PyExc_ValueError,
        fmt::format("max_delta_step_gated sequence must be (collapse_threshold, capped_step), got {} element(s)",
                    count));
  }
  return explicit_pair(pair[0], pair[1], out);
}

Result<engine::HurdleMode> parse_hurdle_mode(std::optional<std::string_view> text) {
  if (!text) return engine::HurdleMode::Fixed;
  const std::string mode = normalise(*text);
  if (one_of(mode, {"fixed", "static"})) return engine::HurdleMode::Fixed;
  if (one_of(mode, {"adaptive", "auto"})) return engine::HurdleMode::Adaptive;
  return NrError::invalid_config(
      fmt::format("interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got {}", quoted(mode)));
}

Result<engine::HistPrecision> parse_hist_precision(std::optional<std::string_view> text) {
  if (!text) return engine::HistPrecision::Full;
  const std::string mode = normalise(*text);
  if (one_of(mode, {"full", "f64", "fullf64"})) return engine::HistPrecision::Full;
  if (one_of(mode, {"quantized", "i32", "qhist", "quantizedi32"})) return engine::HistPrecision::Quantized;
  return NrError::invalid_config(fmt::format("hist_precision must be 'full' or 'quantized', got {}", quoted(mode)));
}

Result<cat::CatTarget> parse_cat_target(std::optional<std::string_view> text) {
  if (!text) return cat::CatTarget::mean();
  const std::string target = normalise(*text);
  if (one_of(target, {"mean", "rate"})) return cat::CatTarget::mean();
  if (one_of(target, {"log_mean", "logmean", "log"})) return cat::CatTarget::log_mean();
  return NrError::invalid_config(fmt::format("cat_target must be 'mean' or 'log_mean', got {}", quoted(target)));
}

Result<cat::LeakageScheme> parse_cat_leakage(std::optional<std::string_view> text, std::uint32_t n_perms,
                                             std::uint32_t k) {
  if (!text) return cat::LeakageScheme::kfold(k);
  const std::string scheme = normalise(*text);
  if (one_of(scheme, {"kfold", "k_fold", "crossfit", "cross_fit"})) return cat::LeakageScheme::kfold(k);
  if (scheme == "ordered") return cat::LeakageScheme::ordered(n_perms);
  if (one_of(scheme, {"loo", "leaveoneout", "leave_one_out"})) return cat::LeakageScheme::leave_one_out();
  return NrError::invalid_config(
      fmt::format("cat_leakage must be 'kfold', 'ordered', or 'loo', got {}", quoted(scheme)));
}

Result<ChannelFlags> parse_cat_channels(std::optional<std::span<const std::string>> entries) {
  ChannelFlags flags{false, false, false};
  bool mean_listed = false;
  if (entries) {
    for (const std::string& entry : *entries) {
      const std::string channel = normalise(entry);
      if (channel == "mean") {
        mean_listed = true;
      } else if (channel == "count") {
        flags.count = true;
      } else if (one_of(channel, {"class_freq", "classfreq", "class"})) {
        flags.class_freq = true;
      } else {
        return NrError::invalid_config(
            fmt::format("cat_channels entries must be 'mean', 'count' or 'class_freq', got {}", quoted(channel)));
      }
    }
  }
  // The mean channel stays unless class channels replace it.
  flags.mean = mean_listed || !flags.class_freq;
  return flags;
}

Result<MonotoneMap> build_monotone_map(std::optional<std::span<const std::int8_t>> monotone, std::size_t n_features) {
  MonotoneMap map;
  if (!monotone) return map;
  if (monotone->size() != n_features) {
    return NrError::shape_mismatch(fmt::format("monotone len {} != n_features {}", monotone->size(), n_features));
  }
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const std::int8_t v = (*monotone)[i];
    if (v == 0) continue;
    if (v != 1 && v != -1) {
      return NrError::invalid_config(fmt::format("monotone[{}] must be -1, 0, or 1, got {}", i, static_cast<int>(v)));
    }
    map.emplace(fmt::format("f{}", i),
                v == 1 ? constraints::MonoSign::NonDecreasing : constraints::MonoSign::NonIncreasing);
  }
  return map;
}

Result<explain::TableCellBudget> parse_table_budget(std::optional<std::string_view> text) {
  constexpr double kDensityThreshold = 0.05;
  constexpr std::uint64_t kMaxTableCells = 2'000'000;
  constexpr std::uint64_t kMaxBankCells = 32'000'000;
  const std::string policy = text ? lower(*text) : std::string("factored");
  explain::OverflowPolicy chosen;
  if (one_of(policy, {"factored", "factor"})) {
    chosen = explain::OverflowPolicy::factored();
  } else if (one_of(policy, {"error", "hard"})) {
    chosen = explain::OverflowPolicy::error();
  } else if (one_of(policy, {"sparse", "sparse_fallback"})) {
    chosen = explain::OverflowPolicy::sparse_fallback(kDensityThreshold);
  } else {
    return NrError::invalid_config(
        fmt::format("overflow must be 'factored', 'error', or 'sparse', got `{}`", policy));
  }
  return explain::TableCellBudget{chosen, kMaxTableCells, kMaxBankCells};
}

Result<Objective> loss_choice_from_tag(const loss::ObjectiveTag& tag) {
  switch (tag.loss) {
    case loss::LossId::SquaredError: return Objective{Objective::Kind::SquaredError, 0.0f};
    case loss::LossId::Logistic: return Objective{Objective::Kind::Logistic, 0.0f};
    case loss::LossId::Poisson: return Objective{Objective::Kind::Poisson, 0.0f};
    case loss::LossId::Gamma: return Objective{Objective::Kind::Gamma, 0.0f};
    case loss::LossId::Tweedie: {
      const float rho = tag.tweedie_rho.value_or(1.5f);
      NR_TRY(loss::Loss::tweedie(rho));
      return Objective{Objective::Kind::Tweedie, rho};
    }
    case loss::LossId::Softmax: break;
  }
  return NrError::invalid_config("pruning is not supported for multiclass (softmax) models");
}

}  // namespace norva::py
