/*
 * Tests the profiler, whose switch is on when NORVA_PROFILE is set to any value. The switch is
 * read once per thread and the span table is per thread, which is why each scenario runs on a
 * fresh thread. add sums durations by name in the order names first appear. timed runs a step and
 * passes its result through, recording a span only when the switch is on. format_report and
 * format_mem_line build the text that report and mem write to standard error, and parse_status
 * pulls resident and peak sizes from a status text.
 */
#include "core/engine/boost/prof.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace norva::engine::boost::prof {
namespace {

// Sets (value) or unsets (nullptr) NORVA_PROFILE and restores it afterwards.
class ProfileEnv {
 public:
  // Remembers any previous value before overwriting, so the destructor can put it back.
  explicit ProfileEnv(const char* value) {
    if (const char* old = std::getenv("NORVA_PROFILE")) saved_ = old;
    set(value);
  }
  // Restores the saved value, or unsets the variable when none was set at construction.
  ~ProfileEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  // Both calls are POSIX; the final argument 1 lets setenv overwrite an existing value.
  static void set(const char* value) {
    if (value) {
      ::setenv("NORVA_PROFILE", value, 1);
    } else {
      ::unsetenv("NORVA_PROFILE");
    }
  }

 private:
  // Empty when the variable was unset at construction.
  std::optional<std::string> saved_;
};

// The switch is read once per thread, so each scenario runs on a new thread.
template <class F>
void on_new_thread(F&& f) {
  // Joining before returning keeps one case's thread from overlapping the next, and lets captured
  // stderr hold everything the thread wrote.
  std::thread t(std::forward<F>(f));
  t.join();
}

// Seconds and nanoseconds, with nanoseconds defaulting to zero.
Elapsed secs(std::uint64_t s, std::uint32_t ns = 0) { return {s, ns}; }

TEST(Prof, SwitchIsReadOncePerThread) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"", true}, {"1", true}, {"0", true}, {nullptr, false}};
  // Any set value, including empty and "0", turns profiling on; only an unset variable leaves it
  // off.
  for (const auto& c : cases) {
    ProfileEnv env(c.value);
    on_new_thread([&] {
      EXPECT_EQ(enabled(), c.on) << (c.value ? c.value : "(unset)");
      ProfileEnv::set(c.on ? nullptr : "1");  // later changes do not reach this thread
      EXPECT_EQ(enabled(), c.on);
    });
  }
}

TEST(Prof, AddAccumulatesByNameInFirstUseOrder) {
  on_new_thread([] {
    static const char other_copy[] = "grow_tree";  // same bytes, different storage
    add("grow_tree", secs(0, 600'000'000));
    add("grad_hess", secs(0, 1));
    add(std::string_view(other_copy), secs(0, 600'000'000));
    add("grow_tree", secs(2, 999'999'999));
    // The two grow_tree spellings share one entry, and entries keep first-use order rather than
    // being sorted by time.
    ASSERT_EQ(spans().size(), 2u);
    EXPECT_EQ(spans()[0].name, "grow_tree");
    // Sums carry across the second: 0.6 + 0.6 + 2.999999999 s is 4.199999999 s.
    EXPECT_EQ(spans()[0].elapsed, secs(4, 199'999'999));
    EXPECT_EQ(spans()[1].name, "grad_hess");
    EXPECT_EQ(spans()[1].elapsed, secs(0, 1));

    on_new_thread([] { add("mc_grad", secs(1)); });  // another thread's table
    EXPECT_EQ(spans().size(), 2u);
    // reset empties this thread's table.
    reset();
    EXPECT_TRUE(spans().empty());
  });
  // Negative durations clamp to zero, and 3000000007 ns splits into 3 s and 7 ns.
  EXPECT_EQ(Elapsed::from(std::chrono::nanoseconds(-5)), secs(0));
  EXPECT_EQ(Elapsed::from(std::chrono::nanoseconds(3'000'000'007)), secs(3, 7));
}

// Only names without a '.' add to the total and get a percent share. Rows of either kind sort by
// duration, longest first, with ties kept in table order. For example, 2 s of 3 s is 66.7%, and
// 0.25 s of 12.8456 s is 1.9%. A zero total prints 0.0% shares.
TEST(Prof, ReportLayout) {
  const struct {
    const char* what;
    std::vector<Span> table;
    std::string want;
  } cases[] = {
      {"nested spans are not counted; longest first",
       {{"grow_tree", secs(2)}, {"grow.hist_build", secs(1, 500'000'000)}, {"grad_hess", secs(1)}},
       "[norva fit profile] top-level phases 3.00s (nested '.' spans are subsets):\n"
       "  grow_tree                   2.000s   66.7%\n"
       "  grow.hist_build             1.500s  \n"
       "  grad_hess                   1.000s   33.3%\n"},
      {"equal durations keep table order; long names are written whole",
       {{"update_raw", secs(0, 250'000'000)},
        {"refine.backtrack_eval_for_a_long_name", secs(0, 250'000'000)},
        {"earlystop_eval", secs(0, 250'000'000)},
        {"mc_softmax", secs(12, 345'600'000)}},
       "[norva fit profile] top-level phases 12.85s (nested '.' spans are subsets):\n"
       "  mc_softmax                 12.346s   96.1%\n"
       "  update_raw                  0.250s    1.9%\n"
       "  refine.backtrack_eval_for_a_long_name    0.250s  \n"
       "  earlystop_eval              0.250s    1.9%\n"},
      {"zero total gives zero shares",
       {{"grad_hess", secs(0)}, {"refine.init_dev", secs(0, 4'000'000)}},
       "[norva fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"
       "  refine.init_dev             0.004s  \n"
       "  grad_hess                   0.000s    0.0%\n"},
      {"empty table", {}, "[norva fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_report(c.table), c.want) << c.what;
}

// The memory line needs both VmRSS and VmHWM, read in kB from keys that match exactly with their
// colon, and prints them in MB: 204800 kB is 200 MB and 409600 kB is 400 MB. A repeated key keeps
// its last value, and an unparsable or missing value gives no line.
TEST(Prof, StatusTextGivesTheMemoryLine) {
  const std::string head = "Name:\tnorva\nVmPeak:\t  999999 kB\n";
  const struct {
    const char* what;
    std::string status;
    std::optional<std::string> want;
  } cases[] = {
      {"both sizes", head + "VmHWM:\t  409600 kB\nVmRSS:\t  204800 kB\nThreads:\t4\n",
       "[mem] fit start              rss    200 MB   peak    400 MB\n"},
      {"later line replaces earlier", "VmRSS: 1024 kB\nVmHWM: 1024 kB\nVmRSS: 2048000 kB",
       "[mem] fit start              rss   2000 MB   peak      1 MB\n"},
      {"no VmHWM", head + "VmRSS:\t  204800 kB\n", std::nullopt},
      {"no VmRSS", "VmHWM:\t  204800 kB\n", std::nullopt},
      {"unparsable value", "VmRSS: 12x kB\nVmHWM: 100 kB\n", std::nullopt},
      {"missing value", "VmRSS:\nVmHWM: 100 kB\n", std::nullopt},
      {"key must match exactly", "VmRSSx: 100 kB\nvmhwm: 100 kB\nVmRSS 100 kB\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_mem_line("fit start", parse_status(c.status)), c.want) << c.what;

  // MemSizes holds rss then peak in kB, so 1048576 kB prints as 1024 MB; a label longer than the
  // padded column is written whole, followed by one space.
  EXPECT_EQ(format_mem_line("after cell_refit and more words", MemSizes{0.0, 1048576.0}),
            "[mem] after cell_refit and more words rss      0 MB   peak   1024 MB\n");
}

// timed is checked with a plain value, a failing Result, a move-only value and a void step, with
// profiling on (empty value) and off (unset).
TEST(Prof, TimedReturnsTheStepResultAndTimesOnlyWhenOn) {
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ProfileEnv env(value);
    const bool on = value != nullptr;
    on_new_thread([on] {
      EXPECT_EQ(timed("grad_hess", [] { return 7; }), 7);
      // The error comes back unchanged, message included.
      Result<int> failed = timed("leaf_refine", []() -> Result<int> { return NrError::internal("step failed"); });
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(), "step failed");
      auto owned = timed("update_raw", [] { return std::make_unique<int>(3); });
      EXPECT_EQ(*owned, 3);
      int runs = 0;
      // The void step runs exactly once.
      timed("grad_hess", [&runs] { ++runs; });
      EXPECT_EQ(runs, 1);

      if (on) {
        // Three spans, not four: the second grad_hess adds to the first entry.
        ASSERT_EQ(spans().size(), 3u);
        EXPECT_EQ(spans()[0].name, "grad_hess");
        EXPECT_EQ(spans()[1].name, "leaf_refine");  // timed although the step failed
        EXPECT_EQ(spans()[2].name, "update_raw");
      } else {
        EXPECT_TRUE(spans().empty());
      }
    });
  }
}

// With profiling on, report prints exactly format_report of the table, and mem then appends one
// memory line read from /proc/self/status; with it off, neither writes anything.
TEST(Prof, WritesToStandardErrorOnlyWhenOn) {
  {
    ProfileEnv env("");
    std::string report_text;
    testing::internal::CaptureStderr();
    on_new_thread([&report_text] {
      add("grow_tree", secs(1));
      add("grow.split_find", secs(0, 5'000'000));
      // Built before report runs so the captured output can be compared against it.
      report_text = format_report(spans());
      report();
      EXPECT_EQ(spans().size(), 2u);  // report leaves the table as it was
      mem("fit start");
    });
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.substr(0, report_text.size()), report_text);
    // /proc/self/status holds both lines on Linux.
    EXPECT_TRUE(std::regex_match(out.substr(report_text.size()),
                                 std::regex(R"(\[mem\] fit start {13} rss +\d+ MB   peak +\d+ MB\n)")))
        << out;
  }
  {
    ProfileEnv env(nullptr);
    testing::internal::CaptureStderr();
    on_new_thread([] {
      add("grow_tree", secs(1));
      report();
      mem("fit start");
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace norva::engine::boost::prof
