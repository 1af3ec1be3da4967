// The service's state as the console tool and the installer's actions ask
// for it: a service that is not there says so, with the manager's reason.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "ServiceQuery.h"

TEST(ServiceQuery, AServiceThatIsNotInstalled) {
    const ServiceStatusAnswer answer = QueryServiceState(L"Tandrel unit test: no such service");
    EXPECT_FALSE(answer.installed);
    EXPECT_EQ(answer.state, 0u);
    EXPECT_EQ(answer.pid, 0u);
    EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}
