#include "control/redirection_trust.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// What the code under test hands to SetProcessMitigationPolicy; Wine's own
// accepts every policy and does nothing, so the call is recorded instead.
struct PolicyCall {
  int policy;
  SIZE_T size;
  DWORD flags;
};
std::vector<PolicyCall> calls;
BOOL answer = TRUE;

BOOL WINAPI RecordPolicy(int policy, void* record, SIZE_T size) {
  calls.push_back({policy, size, size == sizeof(DWORD) ? *static_cast<DWORD*>(record) : 0});
  return answer;
}

// An elevated run asks for policy 16 (ProcessRedirectionTrustPolicy) with a
// record of one DWORD whose first flag (EnforceRedirectionTrust) is set, and
// learns whether the system agreed; an unelevated run, or a system without
// the function, asks nothing. Only Windows shows what the policy then does.
TEST(EnforceRedirectionTrust, OnlyAnElevatedRunAsksForIt) {
  const struct {
    const char* label;
    bool elevated;
    bool has_function;
    BOOL system_answer;
    bool asked;
    bool result;
  } cases[] = {
      {"elevated", true, true, TRUE, true, true},
      {"elevated, refused", true, true, FALSE, true, false},
      {"elevated, older system", true, false, TRUE, false, false},
      {"unelevated", false, true, TRUE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    calls.clear();
    answer = c.system_answer;
    EXPECT_EQ(EnforceRedirectionTrust(c.elevated, c.has_function ? &RecordPolicy : nullptr),
              c.result);
    ASSERT_EQ(calls.size(), c.asked ? 1u : 0u);
    if (!c.asked) continue;
    EXPECT_EQ(calls[0].policy, 16);
    EXPECT_EQ(calls[0].size, sizeof(DWORD));
    EXPECT_EQ(calls[0].flags, 1u);
  }
}

}  // namespace
