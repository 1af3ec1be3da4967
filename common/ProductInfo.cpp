#include "ProductInfo.h"

#include <memory>

#include "TextUtil.h"

#include <windows.h>

ProductInfo::ProductInfo()
    : majorVersion(5), minorVersion(70), subVersion(0), buildNumber(0), versionText(L"5.70") {
    name = L"Orvanta";
    nameLower = name;
    ::CharLowerBuffW(&nameLower[0], static_cast<DWORD>(nameLower.size()));
    nameUpper = ToUpper(name);
    year = L"2009";
    fullName = L"Velmora Orvanta Professional";
    longName = L"Orvanta Professional";
    nameWithMark = L"Orvanta!";
    unknownText = L"unknown";
    versionTemplate = L"Version g.v.s.b (DD.MM.YY)";
}

namespace {
// Set up empty before main runs; deletes the record when the program ends.
std::unique_ptr<ProductInfo> g_productHolder;
}  // namespace

ProductInfo& GetProductInfo() {
    if (!g_productHolder) g_productHolder.reset(new ProductInfo());
    return *g_productHolder;
}

std::wstring GetFullName() { return GetProductInfo().fullName; }

std::wstring GetYear() { return GetProductInfo().year; }
