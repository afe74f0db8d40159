// The relay's functions as a host sees them through the shared library and
// the public header: the two C++ names resolve, and calls that need no
// network behave as documented.
#include <gtest/gtest.h>

#include <vector>

#include "screenlink.h"

TEST(RelayInterface, LookupsOfAnEmptyRegistryAndFailedStarts) {
    std::vector<ControllerData> records(SL_RELAY_MAX_CARDS);
    int count = -1;
    Get_CardList(reinterpret_cast<unsigned char*>(records.data()), &count);
    EXPECT_EQ(count, 0);
    count = -1;
    Get_CardList(nullptr, &count);
    EXPECT_EQ(count, 0);
    Get_CardList(nullptr, nullptr);
    EXPECT_EQ(Get_Port_Pid("any"), -1);
    EXPECT_EQ(Get_Port_Barcode(nullptr), -1);

    char address[] = "127.0.0.1";
    Set_server(address);
    Set_server(nullptr);
    EXPECT_EQ(Start_Native_Server(70000), nullptr);
    Stop_Server(nullptr);
}
