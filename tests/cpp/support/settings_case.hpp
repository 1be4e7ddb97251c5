#pragma once
// Table cases for settings checks: edit a default-built record, validate it,
// and compare with the expected invalid-config message (empty: it passes).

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

template <class Settings>
void expect_settings_check(const SettingsCase<Settings>& c) {
  Settings settings;
  c.edit(settings);
  const Status st = settings.validate();
  if (c.want.empty()) {
    EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().display();
  } else if (st.ok()) {
    ADD_FAILURE() << c.what << ": passed, wanted " << c.want;
  } else {
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidConfig) << c.what;
    EXPECT_EQ(st.error().display(), "invalid config: " + c.want) << c.what;
  }
}

}  // namespace norva::test_support
