#pragma once
// Table cases for settings checks: edit a default-built record (or build one),
// validate it, and compare with the expected invalid-config message (empty:
// it passes).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error/error.hpp"

namespace norva::test_support {

template <class Settings>
struct SettingsCase {
  const char* what;
  std::function<void(Settings&)> edit;
  std::string want;  // empty: the settings pass
};

/// Compares a settings check's outcome with the expected invalid-config
/// message (empty: it passes); `what` names the case in failures.
inline void expect_settings_status(const std::string& what, const Status& st, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(st.ok()) << what << ": " << st.error().display();
  } else if (st.ok()) {
    ADD_FAILURE() << what << ": passed, wanted " << want;
  } else {
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidConfig) << what;
    EXPECT_EQ(st.error().display(), "invalid config: " + want) << what;
  }
}

template <class Settings>
void expect_settings_check(const SettingsCase<Settings>& c) {
  Settings settings;
  c.edit(settings);
  expect_settings_status(c.what, settings.validate(), c.want);
}

}  // namespace norva::test_support
