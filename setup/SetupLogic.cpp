#include "SetupLogic.h"

#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>

#include "Handles.h"
#include "MyService.h"

namespace {

struct LocalMemoryTraits {
    using type = BYTE*;
    static type Invalid() { return nullptr; }
    static void Close(type p) { ::LocalFree(p); }
};
using UniqueLocalMemory = fw::UniqueResource<LocalMemoryTraits>;

void AppendCounted(std::wstring& out, const std::wstring& text) {
    out += std::to_wstring(text.size());
    out += L':';
    out += text;
}

// Reads "<length>:<text>" at pos; false when the text is not of that form.
bool ReadCounted(const std::wstring& in, size_t& pos, std::wstring& text) {
    size_t length = 0;
    size_t digits = 0;
    while (pos < in.size() && in[pos] >= L'0' && in[pos] <= L'9') {
        if (++digits > 9) return false;
        length = length * 10 + static_cast<size_t>(in[pos] - L'0');
        ++pos;
    }
    if (digits == 0 || pos >= in.size() || in[pos] != L':') return false;
    ++pos;
    if (length > in.size() - pos) return false;
    text.assign(in, pos, length);
    pos += length;
    return true;
}

void WipeBytes(std::vector<BYTE>& bytes) {
    if (!bytes.empty()) ::SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace

void ActionData::Add(const std::wstring& key, const std::wstring& value) { items_.emplace_back(key, value); }

std::wstring ActionData::Pack() const {
    std::wstring out;
    for (const auto& [key, value] : items_) {
        AppendCounted(out, key);
        AppendCounted(out, value);
    }
    return out;
}

bool ActionData::Unpack(const std::wstring& packed, ActionData& out) {
    out.items_.clear();
    size_t pos = 0;
    while (pos < packed.size()) {
        std::wstring key, value;
        if (!ReadCounted(packed, pos, key) || !ReadCounted(packed, pos, value)) {
            out.items_.clear();
            return false;
        }
        out.items_.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

std::vector<std::wstring> ActionData::All(const std::wstring& key) const {
    std::vector<std::wstring> values;
    for (const auto& item : items_)
        if (item.first == key) values.push_back(item.second);
    return values;
}

bool ActionData::Has(const std::wstring& key) const {
    for (const auto& item : items_)
        if (item.first == key) return true;
    return false;
}

std::wstring ActionData::First(const std::wstring& key) const {
    for (const auto& item : items_)
        if (item.first == key) return item.second;
    return std::wstring();
}

void ActionData::Wipe() {
    for (auto& item : items_) WipeText(item.second);
    items_.clear();
}

std::vector<std::wstring> InstallArguments(const InstallInputs& inputs) {
    std::vector<std::wstring> args{inputs.programPath, L"-i"};
    if (!inputs.arguments.empty()) {
        // The splitter reads its first token as a program name: give it one.
        const std::wstring line = L"x " + inputs.arguments;
        int count = 0;
        wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
        if (split) {
            for (int i = 1; i < count; ++i) args.emplace_back(split[i]);
            ::LocalFree(split);
        }
    }
    // Set properties only: an empty keyword would land among the extra
    // arguments, where "-i" puts it.
    const std::pair<const wchar_t*, const std::wstring*> keywords[] = {
        {L"PRGPATH=", &inputs.prgPath}, {L"WSPATH=", &inputs.wsPath}, {L"LOGON_USER=", &inputs.logonUser}};
    for (const auto& [keyword, value] : keywords)
        if (!value->empty()) args.push_back(keyword + *value);
    return args;
}

bool ProtectText(const std::wstring& text, std::wstring& protectedHex) {
    protectedHex.clear();
    std::vector<BYTE> plain(reinterpret_cast<const BYTE*>(text.data()),
                            reinterpret_cast<const BYTE*>(text.data() + text.size()));
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB out{};
    const BOOL ok = ::CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    UniqueLocalMemory owner(out.pbData);
    WipeBytes(plain);
    if (!ok) return false;
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (DWORD i = 0; i < out.cbData; ++i) {
        protectedHex += kDigits[out.pbData[i] >> 4];
        protectedHex += kDigits[out.pbData[i] & 15];
    }
    return true;
}

bool UnprotectText(const std::wstring& protectedHex, std::wstring& text) {
    text.clear();
    if (protectedHex.size() % 2) return false;
    std::vector<BYTE> blob;
    for (size_t i = 0; i < protectedHex.size(); i += 2) {
        const auto nibble = [](wchar_t c) -> int {
            if (c >= L'0' && c <= L'9') return c - L'0';
            if (c >= L'A' && c <= L'F') return c - L'A' + 10;
            return -1;
        };
        const int high = nibble(protectedHex[i]), low = nibble(protectedHex[i + 1]);
        if (high < 0 || low < 0) return false;
        blob.push_back(static_cast<BYTE>(high << 4 | low));
    }
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    UniqueLocalMemory owner(out.pbData);
    text.assign(reinterpret_cast<const wchar_t*>(out.pbData), out.cbData / sizeof(wchar_t));
    ::SecureZeroMemory(out.pbData, out.cbData);
    return true;
}

std::wstring MsiLiteral(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
            out += L"[\\";
            out += c;
            out += L']';
        } else {
            out += c;
        }
    }
    return out;
}

void WipeText(std::wstring& text) {
    if (!text.empty()) ::SecureZeroMemory(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}
