#pragma once
// Option texts: the normal form in which choices named by text are compared,
// and the debug form in which a text is quoted in messages.
//
// "trim" drops leading and trailing Unicode white space; "lower" lower-cases
// A to Z only (every other byte is kept). A byte that starts no well-formed
// UTF-8 sequence stands for itself, so texts that are not UTF-8 still trim
// and print without reading past their end.

#include <initializer_list>
#include <string>
#include <string_view>

namespace norva::util {

/// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

/// `s` with A to Z lower-cased.
std::string ascii_lower(std::string_view s);

/// The option normal form: trimmed, then lowered.
std::string normalise_option(std::string_view s);

/// `s` in double quotes with quote, backslash and control characters
/// escaped: "a\tb", "say \"hi\"", "bell\u{7}".
std::string debug_quoted(std::string_view s);

/// Whether `s` equals one of `names`.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names);

}  // namespace norva::util
