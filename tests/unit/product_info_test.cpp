#include <gtest/gtest.h>

#include "ProductInfo.h"

TEST(ProductInfo, OneRecordWithItsValues) {
    ProductInfo& a = GetProductInfo();
    EXPECT_EQ(&a, &GetProductInfo());
    EXPECT_EQ(a.name, L"Orvanta");
    EXPECT_EQ(a.nameLower, L"orvanta");
    EXPECT_EQ(a.nameUpper, L"ORVANTA");
    EXPECT_EQ(a.longName, L"Orvanta Professional");
    EXPECT_EQ(a.majorVersion, 5);
    EXPECT_EQ(a.minorVersion, 70);
    EXPECT_STREQ(a.versionText, L"5.70");
}

TEST(ProductInfo, CopiesDoNotChangeTheRecord) {
    std::wstring full = GetFullName();
    std::wstring year = GetYear();
    EXPECT_EQ(full, L"Velmora Orvanta Professional");
    EXPECT_EQ(year, L"2009");
    full[0] = L'X';
    year = L"1999";
    EXPECT_EQ(GetFullName(), L"Velmora Orvanta Professional");
    EXPECT_EQ(GetYear(), L"2009");
}
