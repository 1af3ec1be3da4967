// The service's restart on failure: what the installation sets, what the
// question "is it set" answers, and that an upgrade keeps an operator's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyService.h"
#include "ServiceRecovery.h"
#include "service_fakes.h"

using svcfakes::FakeServiceOs;

namespace {

const SC_ACTION kRestart{SC_ACTION_RESTART, 60000};

bool SameActions(const std::vector<SC_ACTION>& a, const std::vector<SC_ACTION>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Type != b[i].Type || a[i].Delay != b[i].Delay) return false;
    return true;
}

TEST(RestartOnFailure, ThreeRestartsAfterAMinuteCountedPerDayAlsoForErrorStops) {
    FakeServiceOs os;
    const RestartSetting set = SetRestartOnFailure(os, L"svc");
    EXPECT_EQ(set.actionsError, 0u);
    EXPECT_EQ(set.flagError, 0u);
    ASSERT_EQ(os.configChanges.size(), 2u);
    EXPECT_EQ(os.configChanges[0].serviceName, L"svc");
    EXPECT_EQ(os.configChanges[0].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
    EXPECT_TRUE(SameActions(os.configChanges[0].actions, {kRestart, kRestart, kRestart}));
    EXPECT_EQ(os.configChanges[0].resetPeriod, 86400u);
    EXPECT_EQ(os.configChanges[1].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
    EXPECT_EQ(os.configChanges[1].flag, TRUE);

    // The first refusal is the answer; the flag is not set without the actions.
    FakeServiceOs refused;
    refused.changeErrors[SERVICE_CONFIG_FAILURE_ACTIONS] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(SetRestartOnFailure(refused, L"svc").actionsError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refused.configChanges.size(), 1u);
    // Wine 8 takes the restarts and refuses the flag.
    FakeServiceOs noFlag;
    noFlag.changeErrors[SERVICE_CONFIG_FAILURE_ACTIONS_FLAG] = ERROR_INVALID_LEVEL;
    const RestartSetting partly = SetRestartOnFailure(noFlag, L"svc");
    EXPECT_EQ(partly.actionsError, 0u);
    EXPECT_EQ(partly.flagError, static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

TEST(RestartOnFailure, TheQueryTellsPresentMissingAndUnknown) {
    const struct {
        const char* name;
        std::vector<SC_ACTION> actions;
        BOOL flag;
        DWORD actionsError, flagError;
        RestartOnFailure expected;
        DWORD error;
    } cases[] = {
        {"as the installation sets it", {kRestart, kRestart, kRestart}, TRUE, 0, 0, RestartOnFailure::Present, 0},
        {"an operator's own restart", {{SC_ACTION_RESTART, 5000}}, TRUE, 0, 0, RestartOnFailure::Present, 0},
        {"none set", {}, FALSE, 0, 0, RestartOnFailure::Missing, 0},
        {"the first failure does nothing", {{SC_ACTION_NONE, 0}, kRestart}, TRUE, 0, 0, RestartOnFailure::Missing, 0},
        {"the first failure reboots", {{SC_ACTION_REBOOT, 0}}, TRUE, 0, 0, RestartOnFailure::Missing, 0},
        {"restarts, but not after an error stop", {kRestart}, FALSE, 0, 0, RestartOnFailure::Missing, 0},
        {"restarts; the flag cannot be asked", {kRestart}, FALSE, 0, ERROR_INVALID_LEVEL, RestartOnFailure::Present, 0},
        // Wine 8 takes the setting but answers the question so.
        {"the manager does not answer", {}, FALSE, ERROR_INVALID_LEVEL, 0, RestartOnFailure::Unknown,
         ERROR_INVALID_LEVEL},
        {"no access", {}, FALSE, ERROR_ACCESS_DENIED, 0, RestartOnFailure::Unknown, ERROR_ACCESS_DENIED},
        {"no such service", {}, FALSE, ERROR_SERVICE_DOES_NOT_EXIST, 0, RestartOnFailure::Unknown,
         ERROR_SERVICE_DOES_NOT_EXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        os.storedActions = c.actions;
        os.storedFlag = c.flag;
        if (c.actionsError) os.queryErrors[SERVICE_CONFIG_FAILURE_ACTIONS] = c.actionsError;
        if (c.flagError) os.queryErrors[SERVICE_CONFIG_FAILURE_ACTIONS_FLAG] = c.flagError;
        DWORD error = 12345;
        EXPECT_EQ(QueryRestartOnFailure(os, L"svc", error), c.expected);
        EXPECT_EQ(error, c.error);
    }
}

// At an installation and at every upgrade: set unless the service has a
// restart already; a refusal is a warning, the installation goes on.
TEST(RestartOnFailure, TheInstallationSetsItUnlessPresentAndWarnsWhenRefused) {
    const struct {
        const char* name;
        std::vector<SC_ACTION> stored;
        DWORD queryError;
        DWORD changeError;
        DWORD flagError;
        size_t changes;
        bool warned;
        bool flagWarned;
    } cases[] = {
        {"a new service", {}, 0, 0, 0, 2, false, false},
        {"an older version without it", {}, 0, 0, 0, 2, false, false},
        {"an operator's own restart stays", {{SC_ACTION_RESTART, 5000}}, 0, 0, 0, 0, false, false},
        {"the manager cannot tell: set it", {}, ERROR_INVALID_LEVEL, 0, 0, 2, false, false},
        {"refused", {}, 0, ERROR_ACCESS_DENIED, 0, 1, true, false},
        // Wine 8: the restarts are taken, the flag is a level it does not know.
        {"no such setting here: nothing to tell", {}, ERROR_INVALID_LEVEL, 0, ERROR_INVALID_LEVEL, 2, false, false},
        {"the flag refused", {}, 0, 0, ERROR_ACCESS_DENIED, 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceOs os;
        os.storedActions = c.stored;
        os.storedFlag = TRUE;
        if (c.queryError) os.queryErrors[SERVICE_CONFIG_FAILURE_ACTIONS] = c.queryError;
        if (c.changeError) os.changeErrors[SERVICE_CONFIG_FAILURE_ACTIONS] = c.changeError;
        if (c.flagError) os.changeErrors[SERVICE_CONFIG_FAILURE_ACTIONS_FLAG] = c.flagError;
        CMyService service(os);
        service.ApplyServiceRecovery();
        EXPECT_EQ(os.configChanges.size(), c.changes);
        for (const auto& change : os.configChanges) EXPECT_EQ(change.serviceName, service.serviceName);
        EXPECT_EQ(os.err.find(L"Warning: the restart of the service after a failure could not be set (error 5)") !=
                      std::wstring::npos,
                  c.warned)
            << std::string(os.err.begin(), os.err.end());
        EXPECT_EQ(os.err.find(L"Warning: the service restarts after a crash, but the setting that restarts it "
                              L"after a stop with an error code too could not be set (error 5).") !=
                      std::wstring::npos,
                  c.flagWarned);
        EXPECT_TRUE(os.out.empty());
    }
}

}  // namespace
