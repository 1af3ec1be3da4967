// The product identity record: one per process, made on first use.
#pragma once

#include <string>

struct ProductInfo {
    ProductInfo();

    std::wstring nameLower;
    std::wstring name;
    std::wstring nameUpper;
    std::wstring year;
    std::wstring fullName;
    std::wstring longName;
    int majorVersion;
    int minorVersion;
    int subVersion;
    int buildNumber;
    std::wstring nameWithMark;
    std::wstring unknownText;
    std::wstring versionTemplate;
    const wchar_t* versionText;  // not owned
};

ProductInfo& GetProductInfo();
std::wstring GetFullName();
std::wstring GetYear();
